#include "base/worker_pool.hpp"

#include <algorithm>

namespace tesk {

WorkerPool::WorkerPool(Options options) : opts_(std::move(options)) {}

WorkerPool::~WorkerPool() { shutdown(); }

Error WorkerPool::post(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (stopping_) {
    lk.unlock();
    fn = nullptr;
    return fail("worker pool stopped");
  }
  // Queued jobs are taken by the idle workers and by those still starting, so both count as room.
  if (queue_.size() >= opts_.queueLimit + idle_ + starting_) {
    lk.unlock();
    fn = nullptr;
    return fail(ErrorKind::Busy, "worker pool busy");
  }
  // A new worker only when none is free to take the job; a worker that cannot start is not fatal while
  // others run.
  if (idle_ + starting_ <= queue_.size() && threads_.size() < opts_.workers) {
    auto started = opts_.start([this] { work(); });
    if (started) {
      threads_.push_back(std::move(*started));
      ++starting_;
    } else if (threads_.empty()) {
      lk.unlock();
      fn = nullptr;
      return started.error();
    }
  }
  queue_.push_back(std::move(fn));
  cv_.notify_one();
  return {};
}

void WorkerPool::work() {
  std::unique_lock lk(mu_);
  --starting_;
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // what the job owns is released before the worker looks for the next one
    lk.lock();
  }
}

void WorkerPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  dropped.clear();
  for (auto& t : threads) t.join();
}

bool WorkerPool::onWorkerThread() const {
  std::lock_guard lk(mu_);
  auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == me; });
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

}  // namespace tesk
