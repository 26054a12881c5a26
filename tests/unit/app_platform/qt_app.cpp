/*
 * Shared Qt helpers for the tests. qtApp builds a single QApplication, on the offscreen platform
 * unless QT_QPA_PLATFORM is set. pumpUntil processes events in 10 ms slices until a predicate
 * holds or time runs out. runWhilePumping pumps while blocking work runs on a new thread.
 */
#include "qt_app.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <thread>

QApplication& qtApp() {
  static QApplication* app = [] {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // These are static because QApplication keeps a reference to argc and uses argv for its whole
    // lifetime.
    static int argc = 1;
    static char name[] = "app_platform_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
  qtApp();
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < timeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return done();
}

void runWhilePumping(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done = true;
  });
  pumpUntil([&] { return done.load(); }, 60000);
  t.join();
}
