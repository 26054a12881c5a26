/*
 * Exercises WorkerPool through post, threadCount, shutdown and onWorkerThread, using Gate to hold
 * posted jobs inside a worker so each test can fill the queue, count threads or stop the pool at a
 * known moment. post returns an Error that is false when the job is accepted. Some tests pass a
 * start hook that creates the pool's threads, so a delayed or failed thread start can be
 * simulated. Jobs bump an atomic counter held by reference, and each test waits for it to reach
 * the expected count before checking or shutting down.
 */
#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace tesk {
namespace {

// Holds the jobs that wait on it until it is opened.
struct Gate {
  std::promise<void> open;
  // Shared so that every job made by hold waits on the same opening; one set_value on open
  // releases them all at once.
  std::shared_future<void> opened = open.get_future().share();
  // The returned job blocks until the gate opens and then counts itself in ran, which it holds by
  // reference, so ran must outlive the job.
  std::function<void()> hold(std::atomic<int>& ran) {
    return [f = opened, &ran] {
      f.wait();
      ++ran;
    };
  }
};

TEST(WorkerPool, ManyJobsRunOnNoMoreThanTheWorkers) {
  WorkerPool pool({.workers = 3, .queueLimit = 100});
  Gate gate;
  std::atomic<int> ran{0};
  // Sixty blocked jobs against three workers: three are taken by workers and the rest wait in a
  // queue whose limit is 100, so every post is accepted.
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(pool.post(gate.hold(ran))) << i;
  EXPECT_LE(pool.threadCount(), 3u);
  gate.open.set_value();
  while (ran < 60) std::this_thread::yield();  // the queued jobs run too
  // Checked again after the backlog drains, so running the queued jobs did not start extra threads
  // either.
  EXPECT_LE(pool.threadCount(), 3u);
}

TEST(WorkerPool, AFullQueueRefusesTheJob) {
  WorkerPool pool({.workers = 1, .queueLimit = 2});
  Gate gate;
  std::atomic<int> ran{0};
  std::promise<void> started;
  // The first job signals once a worker has taken it and then blocks, so the queue is empty when
  // the next two posts fill its limit of 2.
  ASSERT_FALSE(pool.post([&, f = gate.opened] {
    started.set_value();
    f.wait();
    ++ran;
  }));
  started.get_future().wait();
  EXPECT_FALSE(pool.post(gate.hold(ran)));
  EXPECT_FALSE(pool.post(gate.hold(ran)));
  auto refusedOwns = std::make_shared<int>(0);
  std::weak_ptr<int> watch = refusedOwns;
  // The lambda holds the only other owner of refusedOwns, so watch expiring after the local reset
  // shows the refused job was destroyed, not kept.
  Error err = pool.post([refusedOwns, &ran] { ran += 100; });
  refusedOwns.reset();
  EXPECT_TRUE(err.contains("busy")) << err.text();
  EXPECT_TRUE(watch.expired());  // a refused job is dropped at once
  gate.open.set_value();
  while (ran < 3) std::this_thread::yield();
  pool.shutdown();
  // Exactly 3: the running job plus the two queued ones; the refused job would have added 100.
  EXPECT_EQ(ran, 3);
}

// A burst can arrive before the workers it starts have run: the jobs meant for them are no reason to
// refuse the ones the queue still has room for.
TEST(WorkerPool, WorkersStillStartingLeaveTheQueueItsRoom) {
  Gate starts;
  // The hook delays every new worker until starts opens, so all eight posts happen before any
  // worker has taken a job.
  WorkerPool pool({.workers = 3, .queueLimit = 4, .start = [f = starts.opened](std::function<void()> fn) {
                     return startThread([f, fn = std::move(fn)] {
                       f.wait();
                       fn();
                     });
                   }});
  Gate gate;
  std::atomic<int> ran{0};
  int accepted = 0;
  for (int i = 0; i < 3 + 4 + 1; ++i) accepted += pool.post(gate.hold(ran)) ? 0 : 1;
  // Seven of eight: three jobs for the three workers being started, plus four for the queue.
  EXPECT_EQ(accepted, 3 + 4);
  EXPECT_EQ(pool.threadCount(), 3u);
  starts.open.set_value();
  gate.open.set_value();
  while (ran < accepted) std::this_thread::yield();
  pool.shutdown();
  EXPECT_EQ(ran, accepted);
}

TEST(WorkerPool, ThreadsThatCannotStartAreErrorsNotExceptions) {
  struct Case {
    const char* name;
    int startsAllowed;  // before the starter fails
    bool firstPostFails;
  } cases[] = {{"no thread at all", 0, true}, {"one worker, then none", 1, false}};
  for (const auto& c : cases) {
    auto left = std::make_shared<std::atomic<int>>(c.startsAllowed);
    // left is shared so every copy of the hook counts together; with startsAllowed 1, the first
    // call sees 1 and starts a thread, leaving 0, and every later call fails.
    WorkerPool pool({.workers = 4, .queueLimit = 10, .start = [left](std::function<void()> fn) -> Result<std::thread> {
                       if ((*left)-- <= 0) return fail("cannot start a thread: Resource temporarily unavailable");
                       return startThread(std::move(fn));
                     }});
    std::atomic<int> ran{0};
    Gate gate;
    Error first = pool.post(gate.hold(ran));
    // A failed start comes back as an Error carrying the starter's message, not as a thrown
    // exception.
    EXPECT_EQ(bool(first), c.firstPostFails) << c.name;
    if (first) EXPECT_TRUE(first.contains("cannot start a thread")) << c.name;
    // With one worker running, further jobs queue for it although no more threads start.
    Error second = pool.post(gate.hold(ran));
    EXPECT_EQ(bool(second), c.firstPostFails) << c.name;
    gate.open.set_value();
    if (!c.firstPostFails) {
      while (ran < 2) std::this_thread::yield();
    }
    pool.shutdown();
    EXPECT_EQ(ran, c.firstPostFails ? 0 : 2) << c.name;
    // At most one thread in either case, since the starter never allows more than one.
    EXPECT_LE(pool.threadCount(), 1u);
  }
}

TEST(WorkerPool, ShutdownWaitsForRunningJobsAndDropsQueuedOnes) {
  WorkerPool pool({.workers = 1, .queueLimit = 5});
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  // Holds the only worker until release is set; started proves the job has left the queue.
  ASSERT_FALSE(pool.post([&, f = release.get_future().share()] {
    started.set_value();
    f.wait();
    finished = true;
  }));
  started.get_future().wait();
  auto queuedOwns = std::make_shared<int>(0);
  std::weak_ptr<int> watch = queuedOwns;
  std::atomic<int> queuedRan{0};
  // This queued job holds the only remaining owner of queuedOwns, so watch expiring shows the
  // moment shutdown discards it.
  ASSERT_FALSE(pool.post([queuedOwns, &queuedRan] { ++queuedRan; }));
  queuedOwns.reset();
  std::thread stopper([&] { pool.shutdown(); });
  // shutdown() takes the queue at once and then waits for the running job.
  while (!watch.expired()) std::this_thread::yield();
  EXPECT_FALSE(finished);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(queuedRan, 0);
  // Once shut down, the pool rejects new jobs with an error mentioning stopped.
  EXPECT_TRUE(pool.post([] {}).contains("stopped"));
}

TEST(WorkerPool, KnowsItsOwnWorkers) {
  WorkerPool pool({.workers = 2, .queueLimit = 2});
  std::promise<bool> inside;
  ASSERT_FALSE(pool.post([&] { inside.set_value(pool.onWorkerThread()); }));
  EXPECT_TRUE(inside.get_future().get());
  EXPECT_FALSE(pool.onWorkerThread());
}

}  // namespace
}  // namespace tesk
