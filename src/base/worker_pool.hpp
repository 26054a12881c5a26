#pragma once
// A fixed number of worker threads serving a bounded queue of jobs, so that the number of threads never
// grows with the work offered. Workers start when first needed.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/thread_start.hpp"

namespace tesk {

class WorkerPool {
 public:
  struct Options {
    std::size_t workers = 4;
    // Jobs waiting for a worker; a job offered beyond them is refused.
    std::size_t queueLimit = 64;
    ThreadStarter start = startThread;
  };

  explicit WorkerPool(Options options);
  // shutdown().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn for the next free worker. An error, and fn dropped, when the queue is full, the pool is shut
  // down, or no worker runs and none can be started.
  Error post(std::function<void()> fn);

  // Takes no further jobs, drops the queued ones (destroying them outside the lock) and waits for the
  // running ones. Never from one of the pool's own jobs.
  void shutdown();

  bool onWorkerThread() const;
  std::size_t threadCount() const;

 private:
  void work();

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // started threads that have not yet looked at the queue
  bool stopping_ = false;
};

}  // namespace tesk
