#pragma once
// A wake-up signal with room for one: sending never waits, a signal nobody waits for stays queued.
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace tesk::phone {

class WakeSignal {
 public:
  // Queues one signal (a second one is dropped) or wakes the one waiter.
  void send() {
    std::lock_guard lk(mu_);
    if (waiter_) {
      waiter_->cancel();
      waiter_.reset();
    } else {
      pending_ = true;
    }
  }

  // Waits for the first of: a signal, the time `until` on clock, the end of ctx.
  void waitUntil(Clock& clock, const Context& ctx, Clock::time_point until) {
    Context wait = ctx.withCancel();
    {
      std::lock_guard lk(mu_);
      if (pending_) {
        pending_ = false;
        return;
      }
      waiter_ = wait;
    }
    clock.waitUntil(wait, until);
    std::lock_guard lk(mu_);
    waiter_.reset();
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::optional<Context> waiter_;
};

}  // namespace tesk::phone
