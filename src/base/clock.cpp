/*
 * Provides the real steady clock and a hand-moved test clock. ManualClock keeps its waiters in a
 * list under one mutex and condition variable, so that advance, a context ending, or a new waiter
 * wakes every wait to recheck.
 */
#include "base/clock.hpp"

namespace tesk {

namespace {
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool waitUntil(const Context& ctx, time_point until) override {
    auto left = until - now();
    // A time already past still reports false when the context has ended.
    if (left <= duration::zero()) return !ctx.done();
    return !ctx.waitFor(left);
  }
};
}  // namespace

Clock& systemClock() {
  static SystemClock c;
  return c;
}

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::waitUntil(const Context& ctx, time_point until) {
  // Wakes the wait below on cancel. Taking mu_ before notifying keeps the wake from landing
  // between the predicate check and the sleep.
  auto wake = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  ++waiters_;
  auto me = waiting_.insert(waiting_.end(), Waiter{until, &ctx});
  // Lets awaitWaiters and awaitSleepers see the new waiter.
  cv_.notify_all();
  cv_.wait(lk, [&] { return now_ >= until || ctx.done(); });
  waiting_.erase(me);
  --waiters_;
  return now_ >= until && !ctx.done();
}

int ManualClock::sleepersLocked() const {
  int n = 0;
  // Counts only the waiters whose time is still ahead and whose context has not ended.
  for (const auto& w : waiting_) n += w.until > now_ && !w.ctx->done();
  return n;
}

bool ManualClock::awaitSleepers(int n, std::chrono::steady_clock::duration limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return sleepersLocked() >= n; });
}

void ManualClock::advance(duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

void ManualClock::awaitWaiters(int n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return waiters_ >= n; });
}

}  // namespace tesk
