// Look-ups against a resolver that never answers: callers give up on them, and later look-ups still run.
#include "base/name_lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace tesk {
namespace {

using namespace std::chrono_literals;

std::size_t processThreads() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// A resolver that answers nothing until the test lets it time out.
struct SilentResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool timedOut = false;
  std::atomic<int> started{0};
  std::atomic<int> running{0};

  Result<int> lookUp() {
    ++started;
    ++running;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return timedOut; });
    --running;
    return fail("lookup pbx.test: no such host");
  }
  void timeOut() {
    std::lock_guard lk(mu);
    timedOut = true;
    cv.notify_all();
  }
};

Result<int> quickLookUp(std::chrono::milliseconds limit) {
  return lookUp<int>(Context::background().withTimeout(limit), [] { return Result<int>(7); });
}

TEST(NameLookup, LookUpsGivenUpOnNeitherHoldUpNorRefuseLaterOnes) {
  SilentResolver silent;
  (void)Context::background().withTimeout(1ms).wait();  // the deadlines' own thread, once started, stays
  const std::size_t before = processThreads();
  auto abandonOne = [&] {
    auto r = lookUp<int>(Context::background().withTimeout(10ms), [&] { return silent.lookUp(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
  };

  // More given up on than the workers hold, fewer than the thread limit: a new look-up runs at once.
  for (std::size_t i = 0; i < kLookupThreadLimit - 4; ++i) abandonOne();
  auto r = quickLookUp(5s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 7);

  // Far more than the thread limit: the threads stay bounded, those given up on before they started never
  // start, and a new look-up that finds every thread stuck ends with its own deadline, never a refusal.
  for (std::size_t i = 0; i < 3 * kLookupThreadLimit; ++i) abandonOne();
  EXPECT_LE(silent.started.load(), static_cast<int>(kLookupThreadLimit));
  EXPECT_LE(processThreads(), before + kLookupThreadLimit);
  r = quickLookUp(100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");

  // Once the resolver gives up, look-ups run again.
  silent.timeOut();
  r = quickLookUp(5s);
  ASSERT_TRUE(r) << r.error().text();
  for (auto end = std::chrono::steady_clock::now() + 5s; silent.running > 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(silent.running.load(), 0);
}

}  // namespace
}  // namespace tesk
