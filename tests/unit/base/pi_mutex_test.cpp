#include "base/pi_mutex.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tesk {
namespace {

using namespace std::chrono_literals;

// The priority first: a thread moved to a CPU that a real-time thread keeps busy would never run to raise it.
bool pinAndSchedule(int cpu, int policy, int priority) {
  sched_param p{};
  p.sched_priority = priority;
  if (::pthread_setschedparam(::pthread_self(), policy, &p) != 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
}

bool realtimeAllowed() {
  bool ok = std::thread::hardware_concurrency() >= 2;
  if (ok) std::thread([&] { ok = pinAndSchedule(0, SCHED_FIFO, 1) && pinAndSchedule(1, SCHED_OTHER, 0); }).join();
  return ok;
}

// The classic inversion, on CPU 0: an ordinary thread holds the lock, a real-time thread of middling priority
// keeps the CPU busy, and a higher one waits for the lock. Without inheritance the holder never runs while the
// middle one spins, so the waiter gets the lock only once the spin is over; with it the holder runs at the
// waiter's priority and lets go during the spin. The test itself runs on CPU 1.
template <class Mutex>
bool waiterGetsTheLockDuringTheSpin() {
  Mutex mu;
  std::atomic<bool> held{false}, spinning{false}, release{false}, waiting{false}, got{false};
  bool gotDuringSpin = false;
  std::thread([&] {
    (void)pinAndSchedule(1, SCHED_OTHER, 0);
    std::thread low([&] {
      (void)pinAndSchedule(0, SCHED_OTHER, 0);
      std::lock_guard lk(mu);
      held = true;
      while (!release) {
      }
    });
    while (!held) std::this_thread::yield();
    std::thread middle([&] {
      (void)pinAndSchedule(0, SCHED_FIFO, 10);
      spinning = true;
      const auto end = std::chrono::steady_clock::now() + 300ms;
      while (!got && std::chrono::steady_clock::now() < end) {
      }
      gotDuringSpin = got;
    });
    while (!spinning) std::this_thread::yield();
    std::thread high([&] {
      (void)pinAndSchedule(0, SCHED_FIFO, 20);
      waiting = true;
      std::lock_guard lk(mu);
      got = true;
    });
    while (!waiting) std::this_thread::yield();
    release = true;  // the holder lets go as soon as it runs
    high.join();
    middle.join();
    low.join();
  }).join();
  return gotDuringSpin;
}

TEST(PiMutex, AnOrdinaryHolderRunsAtItsRealtimeWaitersPriority) {
  if (!realtimeAllowed()) GTEST_SKIP() << "real-time scheduling not allowed here";
  const bool plain = waiterGetsTheLockDuringTheSpin<std::mutex>();
  const bool inheriting = waiterGetsTheLockDuringTheSpin<PiMutex>();
  std::printf("waiter got the lock during the middle thread's spin: plain mutex %d, inheriting %d\n", plain, inheriting);
  EXPECT_TRUE(inheriting);
}

}  // namespace
}  // namespace tesk
