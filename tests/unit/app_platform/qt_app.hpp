#pragma once
// One Qt application object for the whole test process, on the offscreen platform.
class QApplication;
QApplication& qtApp();
// Runs the Qt event loop until done() holds or the time runs out; returns done().
#include <functional>
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Runs blocking work on a thread of its own while this thread serves the event loop.
void runWhilePumping(const std::function<void()>& work);
