#pragma once
// Window, tray and dialog work must happen on the GUI thread; callers on other threads wait for it, but
// only while it serves them: once the application has stopped serving other threads (its shutdown is over)
// a wait would never end, so the work is dropped instead.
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

// Runs fn on the GUI thread and returns when it has run; runs it at once on the GUI thread itself. From
// another thread, returns without running fn once the GUI thread no longer serves other threads (also when
// that happens while waiting, unless fn has already begun).
void runOnGui(const std::function<void()>& fn);

// GUI thread, at the very end of the shutdown: from here on runOnGui from other threads returns without
// waiting, and those waiting now stop waiting.
void stopServingOtherThreads();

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
