/*
 * Serves a private GLib main context on its own thread. post pushes closures onto a locked deque
 * and schedules at most one idle source to drain it, run blocks on a posted closure until it
 * finishes, and after attaches a one-shot timeout source that owns its closure.
 */
#include "media/webrtc/main_loop.hpp"

#include <condition_variable>
#include <mutex>

namespace tesk::media::webrtc {
namespace {

using Task = std::function<void()>;

gboolean runTask(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<Task*>(data); }

GSource* attach(GMainContext* context, GSource* source, Task fn) {
  // The source owns the heap closure: deleteTask frees it when the source is destroyed, whether it
  // fired or was cancelled.
  g_source_set_callback(source, runTask, new Task(std::move(fn)), deleteTask);
  g_source_attach(source, context);
  return source;
}

}  // namespace

MainLoop::MainLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

MainLoop::~MainLoop() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void MainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
    // A drain already pending will pick this closure up, so no second idle source is created.
    if (scheduled_) return;
    scheduled_ = true;
  }
  GSource* source = g_idle_source_new();
  // Posted work runs at the same priority as I/O and timers instead of waiting until the loop is
  // otherwise idle.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, drain, this, nullptr);
  g_source_attach(source, context_);
  // Once attached, the context holds its own reference, so this one is released.
  g_source_unref(source);
}

gboolean MainLoop::drain(gpointer self) {
  auto* loop = static_cast<MainLoop*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(loop->mu_);
    // Closures run outside the lock, so they may post more; those land in a fresh queue with a new
    // source.
    batch.swap(loop->queue_);
    loop->scheduled_ = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

void MainLoop::run(const std::function<void()>& fn) {
  // Once the thread has been joined, nothing would serve the queue, so fn runs on the caller.
  if (onLoopThread() || !thread_.joinable()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    fn();
    std::lock_guard lk(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

void MainLoop::stop() {
  if (!thread_.joinable()) return;
  // Quitting from a task makes sure the loop is running when the quit arrives.
  post([this] { g_main_loop_quit(loop_); });
  // After the join the thread is no longer joinable, so a second stop returns at once.
  thread_.join();
}

MainLoop::Timer& MainLoop::Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    cancel();
    source_ = o.source_;
    o.source_ = nullptr;
  }
  return *this;
}

void MainLoop::Timer::cancel() {
  if (!source_) return;
  g_source_destroy(source_);
  // The reference kept since g_timeout_source_new is released only after destroy has detached the
  // source and freed its closure.
  g_source_unref(source_);
  source_ = nullptr;
}

MainLoop::Timer MainLoop::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  Timer t;
  t.source_ = attach(context_, g_timeout_source_new(static_cast<guint>(delay.count())), std::move(fn));
  return t;
}

}  // namespace tesk::media::webrtc
