#pragma once
// A clock that long timers (back-off, refresh, no-answer, watcher) are given, so tests can move time by hand.
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "base/context.hpp"

namespace tesk {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Waits until `until` or until ctx ends; true when the time came, false when ctx ended first.
  virtual bool waitUntil(const Context& ctx, time_point until) = 0;
  bool sleep(const Context& ctx, duration d) { return waitUntil(ctx, now() + d); }
};

// The real steady clock.
Clock& systemClock();

// A clock that moves only when a test advances it. Waiters wake as soon as their time has come.
class ManualClock final : public Clock {
 public:
  time_point now() const override;
  bool waitUntil(const Context& ctx, time_point until) override;
  void advance(duration d);
  // Blocks until at least n threads are waiting on this clock (lets a test step in lockstep).
  void awaitWaiters(int n) const;
  // Blocks until at least n threads wait for a time still to come, with their wait not ended: all the work
  // due so far is done (lets a test step threads that also wake one another in lockstep).
  // False when `limit` of the steady clock passed first.
  bool awaitSleepers(int n, std::chrono::steady_clock::duration limit) const;

 private:
  struct Waiter {
    time_point until;
    const Context* ctx;
  };
  int sleepersLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  time_point now_{};
  int waiters_ = 0;
  std::list<Waiter> waiting_;
};

}  // namespace tesk
