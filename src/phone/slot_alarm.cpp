/*
 * Waits for one movable deadline in one of two ways. On the system clock, set arms an absolute
 * timerfd and wait polls it together with an eventfd that the context's end writes to. On any
 * other clock, the deadline is kept under mu_, and set cuts the current wait short so waitOnClock
 * reads the new deadline again. A wait that sees the deadline pass consumes it.
 */
#include "phone/slot_alarm.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tesk::phone {

SlotAlarm::SlotAlarm(Clock& clock) : clock_(clock) {
  // Only the system clock gets the file descriptors; any other clock keeps both at -1.
  if (&clock_ != &systemClock()) return;
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

SlotAlarm::~SlotAlarm() {
  if (timer_ >= 0) ::close(timer_);
  if (wake_ >= 0) ::close(wake_);
}

void SlotAlarm::set(Clock::time_point at) {
  if (timer_ < 0) {
    std::lock_guard lk(mu_);
    deadline_ = at;
    if (waiting_) waiting_->cancel();
    return;
  }
  using namespace std::chrono;
  // Zero would disarm the timer: a deadline already past is due a nanosecond after the clock's start.
  const auto ns = std::max<std::int64_t>(duration_cast<nanoseconds>(at.time_since_epoch()).count(), 1);
  itimerspec spec{};
  // 1,500,000,000 ns splits into 1 s and 500,000,000 ns.
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  (void)::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

bool SlotAlarm::wait(const Context& ctx, Clock::duration limit) {
  if (timer_ < 0 || wake_ < 0) return waitOnClock(ctx, limit);
  // The subscription lives until wait returns, so a context that ends during poll writes the
  // eventfd and wakes it.
  auto sub = ctx.onDone([fd = wake_] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  if (ctx.done()) return false;
  // Rounding up keeps a limit below 1 ms from becoming an immediate poll. A negative limit becomes
  // 0.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  pollfd fds[2] = {{timer_, POLLIN, 0}, {wake_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(ms, 0))) <= 0) return false;
  if (fds[1].revents & POLLIN) return false;  // left readable: every later wait of the ended ctx returns at once
  std::uint64_t expirations = 0;
  // Reading the expiry count clears the timer's readiness until the next set.
  return ::read(timer_, &expirations, sizeof expirations) == sizeof expirations;
}

bool SlotAlarm::waitOnClock(const Context& ctx, Clock::duration limit) {
  // The end is fixed once, while each turn of the loop reads the current deadline again after a
  // set cut the wait short.
  const auto end = clock_.now() + limit;
  for (;;) {
    Context waiting = ctx.withCancel();
    Clock::time_point until = end;
    {
      std::lock_guard lk(mu_);
      if (deadline_ && *deadline_ <= clock_.now()) {
        deadline_.reset();  // taken, as a timer's expiry is read
        return true;
      }
      if (deadline_) until = std::min(until, *deadline_);
      waiting_ = waiting;
    }
    const bool came = clock_.waitUntil(waiting, until);
    {
      std::lock_guard lk(mu_);
      waiting_.reset();
    }
    waiting.cancel();
    if (ctx.done()) return false;
    // The limit ran out. A deadline that passed at the same moment is still taken by the next
    // turn.
    if (came && until == end && clock_.now() >= end) {
      std::lock_guard lk(mu_);
      if (!deadline_ || *deadline_ > clock_.now()) return false;
    }
  }
}

}  // namespace tesk::phone
