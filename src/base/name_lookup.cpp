#include "base/name_lookup.hpp"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "base/thread_start.hpp"

namespace tesk {

Error addressLookupError(int rc, const std::string& host) {
  if (rc == EAI_AGAIN) return fail(ErrorKind::NameServerSilent, "lookup " + host + ": no such host (DNS did not answer)");
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) {
    return fail(ErrorKind::HostNotFound, "lookup " + host + ": no such host");
  }
  if (rc == EAI_SYSTEM) return systemError("lookup", host, errno);
  return fail("lookup " + host + ": " + gai_strerror(rc));
}

namespace {

// Look-ups whose callers gave up leave the queue at once, and once running they stop counting against the
// workers: a resolver that never answers cannot make the look-ups of later callers wait or fail. Threads
// stuck in such a resolver are bounded; beyond that limit new look-ups wait (and their callers' deadlines
// end the wait) until the resolver's time-out frees a thread.
class LookupPool {
 public:
  struct Entry final : LookupTicket {
    LookupPool* pool = nullptr;
    std::function<void()> job;
    bool running = false;
    bool counted = false;  // running for a caller that still waits
    bool abandoned = false;
    void abandon() override { pool->abandon(this); }
  };

  Result<std::shared_ptr<LookupTicket>> post(std::function<void()> job) {
    auto entry = std::make_shared<Entry>();
    entry->pool = this;
    entry->job = std::move(job);
    std::unique_lock lk(mu_);
    queue_.push_back(entry);
    if (Error err = serveLocked(); err && threads_ == 0) {
      queue_.pop_back();
      lk.unlock();
      entry->job = nullptr;
      return err;
    }
    return std::shared_ptr<LookupTicket>(entry);
  }

  void abandon(Entry* e) {
    std::function<void()> dropped;
    {
      std::lock_guard lk(mu_);
      if (e->abandoned) return;
      e->abandoned = true;
      if (!e->running) {
        auto it = std::find_if(queue_.begin(), queue_.end(), [e](const auto& q) { return q.get() == e; });
        if (it != queue_.end()) queue_.erase(it);
        dropped = std::move(e->job);
      } else if (e->counted) {
        e->counted = false;
        --counted_;
        (void)serveLocked();
      }
    }
  }

 private:
  bool runnableLocked() const { return !queue_.empty() && counted_ < kLookupWorkers; }

  // Wakes or starts a thread for the next queued look-up when one may run.
  Error serveLocked() {
    if (!runnableLocked()) return {};
    if (idle_ > 0) {
      cv_.notify_one();
      return {};
    }
    if (threads_ >= kLookupThreadLimit) return {};
    auto started = startThread([this] { work(); });
    if (!started) return started.error();
    started->detach();
    ++threads_;
    ++idle_;  // counted as waiting until it looks at the queue
    return {};
  }

  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return runnableLocked(); });
      --idle_;
      auto entry = queue_.front();
      queue_.pop_front();
      entry->running = entry->counted = true;
      ++counted_;
      (void)serveLocked();
      auto job = std::move(entry->job);
      lk.unlock();
      job();
      job = nullptr;  // what the look-up owns is released outside the lock
      lk.lock();
      if (entry->counted) {
        entry->counted = false;
        --counted_;
      }
      entry.reset();
      // Enough threads wait for work already: this one ends.
      if (idle_ >= kLookupWorkers) {
        --threads_;
        return;
      }
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Entry>> queue_;
  std::size_t counted_ = 0;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // threads waiting for a look-up, and those starting
};

}  // namespace

Result<std::shared_ptr<LookupTicket>> postLookup(std::function<void()> job) {
  // Never destroyed: its threads are never joined.
  static auto* pool = new LookupPool();
  return pool->post(std::move(job));
}

}  // namespace tesk
