/*
 * Tests the Context tree. Cancels and deadlines reach children but not parents, and a child keeps
 * the sooner deadline. onDone callbacks fire once and stop when their handle is dropped. Waits
 * return when another thread cancels.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using tesk::Context;

TEST(Context, BackgroundNeverEnds) {
  auto ctx = Context::background();
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.err());
  // waitFor returns false when its time runs out and the context is still not done.
  EXPECT_FALSE(ctx.waitFor(5ms));
  EXPECT_FALSE(ctx.deadline());
}

TEST(Context, CancelEndsChildrenButNotParent) {
  auto root = Context::background();
  auto parent = root.withCancel();
  auto child = parent.withCancel();
  auto grandchild = child.withTimeout(1h);
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  // The grandchild's own 1h timeout has not run out, so its error is the parent's cancellation.
  EXPECT_EQ(grandchild.err().text(), "context canceled");
  EXPECT_FALSE(root.done());
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto parent = Context::background().withCancel();
  auto child = parent.withCancel();
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, DeadlineEndsWithDeadlineTextAndPassesItToChildren) {
  auto ctx = Context::background().withTimeout(20ms);
  auto child = ctx.withCancel();
  ctx.wait();
  EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
  EXPECT_TRUE(child.waitFor(1s));
  EXPECT_EQ(child.err().text(), "context deadline exceeded");
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  // A deadline already in the past makes the context done as soon as it is made.
  auto ctx = Context::background().withDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().contains("deadline"));
}

TEST(Context, ChildKeepsTheSoonerDeadline) {
  auto parent = Context::background().withTimeout(1s);
  auto child = parent.withTimeout(1h);
  ASSERT_TRUE(child.deadline());
  // The child asked for 1h, but it keeps the parent's 1s deadline.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
}

TEST(Context, OnDoneRunsOnceAndNotAfterUnsubscribe) {
  auto ctx = Context::background().withCancel();
  int calls = 0, removed = 0;
  // The returned handle keeps the callback registered. Dropping `gone` at the end of its block
  // unregisters it, which is why `removed` stays 0.
  auto keep = ctx.onDone([&] { ++calls; });
  {
    auto gone = ctx.onDone([&] { ++removed; });
  }
  ctx.cancel();
  // A second cancel runs no callback again, so `calls` stays 1.
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  // Registering on a context that is already done runs the callback at once.
  auto after = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto ctx = Context::background().withCancel();
  std::thread t([&] { ctx.cancel(); });
  ctx.wait();
  t.join();
  EXPECT_TRUE(ctx.done());
}

TEST(Context, ManyShortLivedChildrenDoNotPileUpOnParent) {
  auto parent = Context::background().withCancel();
  std::atomic<int> ended{0};
  for (int i = 0; i < 1000; ++i) {
    auto c = parent.withCancel();
    auto s = c.onDone([&] { ++ended; });
  }
  parent.cancel();
  // Each child and its handle end with the loop body, so cancelling the parent reaches none of the
  // 1000 callbacks.
  EXPECT_EQ(ended.load(), 0);  // the children were gone before the parent ended
}
