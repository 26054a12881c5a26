#pragma once
// Window, tray and dialog work must happen on the GUI thread; callers on other threads wait for it.
#include <functional>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace tesk::app {

inline bool onGuiThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Runs fn on the GUI thread and returns when it has run; runs it at once on the GUI thread itself.
inline void runOnGui(const std::function<void()>& fn) {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  if (onGuiThread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
}

template <typename T>
T callOnGui(const std::function<T()>& fn, T fallback = T{}) {
  std::optional<T> out;
  runOnGui([&] { out = fn(); });
  return out ? std::move(*out) : std::move(fallback);
}

// Queues fn for the GUI thread without waiting.
inline void postToGui(std::function<void()> fn) {
  if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace tesk::app
