#pragma once
// One Qt application object for the whole test process, on the offscreen platform.
class QApplication;
QApplication& qtApp();
// Runs the Qt event loop until done() holds or the time runs out; returns done().
#include <functional>
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
