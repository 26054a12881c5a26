#include "app/platform/gui_thread.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tesk::app {

namespace {

// One lock and one signal for every waiting caller: few wait at once, and they wait for the GUI thread.
struct Serving {
  std::mutex mu;
  std::condition_variable changed;
  bool stopped = false;
};

Serving& serving() {
  static Serving s;
  return s;
}

enum class Job { Queued, Running, Done, Dropped };

}  // namespace

void runOnGui(const std::function<void()>& fn) {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  if (onGuiThread()) {
    fn();
    return;
  }
  Serving& s = serving();
  auto job = std::make_shared<Job>(Job::Queued);  // under s.mu
  {
    std::lock_guard lk(s.mu);
    if (s.stopped) return;
  }
  // fn is the caller's, so it runs only while the caller still waits: a dropped job never touches it.
  QMetaObject::invokeMethod(
      app,
      [job, &fn, &s] {
        {
          std::lock_guard lk(s.mu);
          if (*job == Job::Dropped) return;
          *job = Job::Running;
        }
        fn();
        {
          std::lock_guard lk(s.mu);
          *job = Job::Done;
        }
        s.changed.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lk(s.mu);
  s.changed.wait(lk, [&] { return *job == Job::Done || (s.stopped && *job == Job::Queued); });
  if (*job == Job::Queued) *job = Job::Dropped;
}

void stopServingOtherThreads() {
  Serving& s = serving();
  {
    std::lock_guard lk(s.mu);
    s.stopped = true;
  }
  s.changed.notify_all();
}

}  // namespace tesk::app
