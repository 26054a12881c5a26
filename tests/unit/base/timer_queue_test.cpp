/*
 * Tests TimerQueue on a ManualClock. Stepper moves time and then settles the queue, so every
 * action that is due has run before the checks. The tests cover one-shot and repeating actions,
 * cancelling them, and shutdown dropping pending and later actions.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/timer_queue.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;

struct Stepper {
  ManualClock clock;
  TimerQueue timers{clock};
  // Settling after each clock step is what lets the tests read counters right after advance.
  void advance(Clock::duration d) {
    clock.advance(d);
    timers.settle();
  }
};

TEST(TimerQueue, OneShotRunsOnceWhenDue) {
  Stepper s;
  std::atomic<int> ran{0};
  s.timers.after(230ms, [&] { ++ran; });
  // This leaves it 1ms short of the 230ms mark.
  s.advance(229ms);
  EXPECT_EQ(ran, 0);
  s.advance(1ms);
  EXPECT_EQ(ran, 1);
  s.advance(10s);
  EXPECT_EQ(ran, 1);
}

TEST(TimerQueue, CancelledActionsNeverRun) {
  Stepper s;
  std::atomic<int> ran{0};
  auto a = s.timers.after(100ms, [&] { ran += 1; });
  s.timers.after(200ms, [&] { ran += 10; });
  s.timers.cancel(a);
  // Cancelling the same id twice, or an id never handed out, does nothing.
  s.timers.cancel(a);
  s.timers.cancel(12345);
  s.advance(300ms);
  EXPECT_EQ(ran, 10);
}

TEST(TimerQueue, RepeatingRunsAtOnceThenEveryPeriodUntilCancelled) {
  Stepper s;
  std::mutex mu;
  std::vector<Clock::duration> at;
  auto t0 = s.clock.now();
  TimerQueue::Id id = s.timers.every(4s, [&] {
    std::lock_guard lk(mu);
    at.push_back(s.clock.now() - t0);
  });
  // every runs the action at once, so settling here records the run at 0s.
  s.timers.settle();
  // The clock steps are 1.5, 3, 4.5 and so on up to 13.5s. The run due at 4s happens at 4.5s, and
  // the next is still due at 8s, not 8.5s, so it happens at 9s; the one due at 12s happens at 12s.
  for (int i = 0; i < 9; ++i) s.advance(1500ms);  // late wake-ups must not shift later runs
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(at, (std::vector<Clock::duration>{0s, 4500ms, 9s, 12s}));
  }
  s.timers.cancel(id);
  s.advance(20s);
  std::lock_guard lk(mu);
  EXPECT_EQ(at.size(), 4u);
}

TEST(TimerQueue, RepeatingActionCanCancelItself) {
  Stepper s;
  std::atomic<int> ran{0};
  // The id is shared so the action can read it, because it is only assigned after every returns.
  auto id = std::make_shared<std::atomic<TimerQueue::Id>>(0);
  *id = s.timers.every(1s, [&, id] {
    // The second run cancels its own timer, so ten seconds of steps still leave `ran` at 2.
    if (++ran == 2) s.timers.cancel(*id);
  });
  s.advance(10s);
  EXPECT_EQ(ran, 2);
}

TEST(TimerQueue, ShutdownDropsPendingActionsAndLaterOnes) {
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  std::atomic<int> ran{0};
  {
    ManualClock clock;
    TimerQueue timers(clock);
    timers.after(1s, [owned, &ran] { ++ran; });
    owned.reset();
    EXPECT_FALSE(watch.expired());
    // Shutdown drops the pending action and frees what it captured before any clock advance.
    timers.shutdown();
    EXPECT_TRUE(watch.expired());  // what an action owns is released with it
    auto late = std::make_shared<int>(0);
    std::weak_ptr<int> lateWatch = late;
    // After shutdown, after returns 0 and drops the new action at once.
    EXPECT_EQ(timers.after(0ms, [late, &ran] { ++ran; }), 0u);
    late.reset();
    EXPECT_TRUE(lateWatch.expired());
    clock.advance(5s);
  }
  // Neither action ran, including after the clock moved 5s.
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace tesk
