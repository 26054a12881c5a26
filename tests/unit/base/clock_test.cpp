/*
 * Tests ManualClock and the system clock. Each ManualClock test starts a sleeping thread, waits
 * for it to be registered, then moves the clock forward or cancels the context, and checks what
 * sleep returned.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(ManualClock, WaiterWakesWhenTimeIsAdvancedPastItsMark) {
  tesk::ManualClock clock;
  auto ctx = tesk::Context::background();
  bool reached = false;
  std::thread t([&] { reached = clock.sleep(ctx, 60s); });
  // The clock is only moved after one sleeper is waiting, so the 60s are counted from the same
  // starting time.
  clock.awaitWaiters(1);
  // 59s leaves the sleeper one second short; the next 1s brings it to exactly 60s.
  clock.advance(59s);
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(reached);
}

TEST(ManualClock, CancellationEndsTheWaitEarly) {
  tesk::ManualClock clock;
  auto ctx = tesk::Context::background().withCancel();
  // It starts true, so a false result can only come from sleep.
  bool reached = true;
  std::thread t([&] { reached = clock.sleep(ctx, 1h); });
  clock.awaitWaiters(1);
  ctx.cancel();
  t.join();
  EXPECT_FALSE(reached);
}

TEST(SystemClock, ShortSleepCompletes) {
  auto ctx = tesk::Context::background();
  EXPECT_TRUE(tesk::systemClock().sleep(ctx, 1ms));
}
