#include "phone/slot_alarm.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tesk::phone {

SlotAlarm::SlotAlarm()
    : timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SlotAlarm::~SlotAlarm() {
  if (timer_ >= 0) ::close(timer_);
  if (wake_ >= 0) ::close(wake_);
}

void SlotAlarm::set(Clock::time_point at) {
  if (timer_ < 0) return;
  using namespace std::chrono;
  // Zero would disarm the timer: a deadline already past is due a nanosecond after the clock's start.
  const auto ns = std::max<std::int64_t>(duration_cast<nanoseconds>(at.time_since_epoch()).count(), 1);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  (void)::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

bool SlotAlarm::wait(const Context& ctx, Clock::duration limit) {
  // Without a timer (no descriptor to be had) the thread looks every frame instead.
  if (timer_ < 0 || wake_ < 0) return !ctx.waitFor(std::min<Clock::duration>(limit, std::chrono::milliseconds(20)));
  auto sub = ctx.onDone([fd = wake_] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  if (ctx.done()) return false;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  pollfd fds[2] = {{timer_, POLLIN, 0}, {wake_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(ms, 0))) <= 0) return false;
  if (fds[1].revents & POLLIN) return false;  // left readable: every later wait of the ended ctx returns at once
  std::uint64_t expirations = 0;
  return ::read(timer_, &expirations, sizeof expirations) == sizeof expirations;
}

}  // namespace tesk::phone
