#pragma once
// A wake-up signal with room for one: sending never waits, a signal nobody waits for stays queued.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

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

namespace tesk::phone {

// A queue with room for one text: offering never waits and fails when the slot is taken.
class TextSlot {
 public:
  bool offer(std::string value) {
    {
      std::lock_guard lk(mu_);
      if (value_) return false;
      value_ = std::move(value);
    }
    cv_.notify_all();
    return true;
  }
  // The value, taken out; none when ctx ends first.
  std::optional<std::string> take(const Context& ctx) {
    auto sub = ctx.onDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value() || ctx.done(); });
    if (!value_) return std::nullopt;
    auto v = std::move(value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> value_;
};

}  // namespace tesk::phone
