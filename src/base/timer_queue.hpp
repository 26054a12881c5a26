#pragma once
// One thread that runs delayed and repeating actions on an injectable clock (the audio engine's sound ends
// and beeps, the phone's no-answer and auto-answer timers). The thread starts with the first action.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace tesk {

class TimerQueue {
 public:
  using Id = std::uint64_t;

  explicit TimerQueue(Clock& clock);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs fn once after delay. 0, and the action dropped at once, after shutdown or when the thread cannot
  // be started.
  Id after(Clock::duration delay, std::function<void()> fn);
  // Runs fn at once and then every period, on deadlines that do not drift.
  Id every(Clock::duration period, std::function<void()> fn);
  // Never waits. An action that is running finishes; a repeating one is not run again.
  void cancel(Id id);
  // Drops what is pending (destroying the actions), waits for a running action and ends the thread.
  void shutdown();
  // Returns once nothing due by the clock's present is pending or running.
  void settle();

 private:
  struct Entry {
    Clock::time_point due;
    Clock::duration period;  // zero: once
    std::function<void()> fn;
  };

  Id add(Entry e);
  void run();
  // Earliest pending entry; entries_ must not be empty.
  std::map<Id, Entry>::iterator earliest();

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Id, Entry> entries_;
  Id nextId_ = 1;
  Id running_ = 0;
  bool runningCancelled_ = false;
  bool stopping_ = false;
  Context wake_ = Context::background();  // cancelled to cut the thread's clock wait short
  bool started_ = false;
  std::thread thread_;
};

}  // namespace tesk
