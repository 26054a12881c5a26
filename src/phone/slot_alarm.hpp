#pragma once
// A deadline that any thread may move without waking the thread that waits for it. Each send pushes the next
// slot's deadline forward, so the call's media thread sleeps while the audio devices' periods carry the
// sending and wakes only for a slot that they have not sent by its time.
#include <chrono>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace tesk::phone {

class SlotAlarm {
 public:
  explicit SlotAlarm(Clock& clock);
  ~SlotAlarm();
  SlotAlarm(const SlotAlarm&) = delete;
  SlotAlarm& operator=(const SlotAlarm&) = delete;

  // Sets the deadline on the clock; never blocks. A time in the past is due at once.
  void set(Clock::time_point at);
  // Waits until the deadline passes (true), or `limit` passes or ctx ends (false).
  bool wait(const Context& ctx, Clock::duration limit);

 private:
  // On a clock other than the steady one (a test's): waits on the clock itself.
  bool waitOnClock(const Context& ctx, Clock::duration limit);

  Clock& clock_;
  int timer_ = -1;  // a timerfd on the monotonic clock, which the steady clock reads
  int wake_ = -1;   // an eventfd that ctx's end writes to

  std::mutex mu_;  // the clock's deadline, and the wait that a new one cuts short
  std::optional<Clock::time_point> deadline_;
  std::optional<Context> waiting_;
};

}  // namespace tesk::phone
