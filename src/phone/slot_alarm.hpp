#pragma once
// A deadline that any thread may move without waking the thread that waits for it. Each send that comes on
// time pushes the next slot's deadline forward, so the call's media thread sleeps while the audio devices'
// periods carry the sending and wakes only when a slot would go out late.
#include <chrono>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace tesk::phone {

class SlotAlarm {
 public:
  SlotAlarm();
  ~SlotAlarm();
  SlotAlarm(const SlotAlarm&) = delete;
  SlotAlarm& operator=(const SlotAlarm&) = delete;

  // Sets the deadline on the steady clock; never blocks. A time in the past is due at once.
  void set(Clock::time_point at);
  // Waits until the deadline passes (true), or `limit` passes or ctx ends (false).
  bool wait(const Context& ctx, Clock::duration limit);

 private:
  int timer_ = -1;  // a timerfd on the monotonic clock, which the steady clock reads
  int wake_ = -1;   // an eventfd that ctx's end writes to
};

}  // namespace tesk::phone
