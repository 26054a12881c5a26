#pragma once
// A GLib main context served by a thread of its own. libnice delivers its signals, timers and received
// packets there; everything that touches an ICE agent or a DTLS state machine runs on it.
#include <glib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tesk::media::webrtc {

class MainLoop {
 public:
  MainLoop();
  ~MainLoop();  // stops the loop and joins its thread
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  GMainContext* context() const { return context_; }
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs fn on the loop thread, soon; never waits.
  void post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it (runs it directly when already there).
  void run(const std::function<void()>& fn);
  // Stops serving: queued work that has not started is dropped. Idempotent; not from the loop thread.
  void stop();

  // A one-shot timer on the loop; cancelling (or destroying) it before it fires drops it.
  class Timer {
   public:
    Timer() = default;
    Timer(Timer&& o) noexcept : source_(o.source_) { o.source_ = nullptr; }
    Timer& operator=(Timer&& o) noexcept;
    ~Timer() { cancel(); }
    void cancel();
    bool armed() const { return source_ != nullptr; }

   private:
    friend class MainLoop;
    GSource* source_ = nullptr;
  };
  // Must be called on the loop thread, as must cancelling the timer it returns.
  Timer after(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  static gboolean drain(gpointer self);

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  // Posted work goes through this queue rather than through GLib, whose locks race detectors cannot see.
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

}  // namespace tesk::media::webrtc
