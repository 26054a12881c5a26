/*
 * Runs delayed and periodic callbacks on one thread, which the first add starts. run takes the
 * earliest due entry, sleeps on the clock with a context that add and shutdown cancel, and calls
 * the callback without holding the lock. running_ and runningCancelled_ let cancel stop a periodic
 * entry while its callback runs.
 */
#include "base/timer_queue.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/thread_start.hpp"

namespace tesk {

TimerQueue::TimerQueue(Clock& clock) : clock_(clock) {}

TimerQueue::~TimerQueue() { shutdown(); }

TimerQueue::Id TimerQueue::after(Clock::duration delay, std::function<void()> fn) {
  return add(Entry{clock_.now() + delay, Clock::duration::zero(), std::move(fn)});
}

TimerQueue::Id TimerQueue::every(Clock::duration period, std::function<void()> fn) {
  // The first call comes at once, because the first due time is now.
  return add(Entry{clock_.now(), period, std::move(fn)});
}

TimerQueue::Id TimerQueue::add(Entry e) {
  std::unique_lock lk(mu_);
  if (!stopping_ && !started_) {
    auto t = startThread([this] { run(); });
    if (t) {
      thread_ = std::move(*t);
      started_ = true;
    } else {
      log::error("timer queue", "err", t.error());
    }
  }
  if (stopping_ || !started_) {
    lk.unlock();
    e.fn = nullptr;  // dropped outside the lock: it may own a player whose release takes time
    return 0;
  }
  Id id = nextId_++;
  entries_.emplace(id, std::move(e));
  // A new entry may be due before the one the thread sleeps for, so its wait is cut short and it
  // looks again.
  wake_.cancel();
  cv_.notify_all();
  return id;
}

void TimerQueue::cancel(Id id) {
  std::function<void()> dropped;
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    dropped = std::move(it->second.fn);
    entries_.erase(it);
  } else if (id != 0 && id == running_) {
    runningCancelled_ = true;
  }
  cv_.notify_all();
}

void TimerQueue::shutdown() {
  std::map<Id, Entry> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    dropped.swap(entries_);
    wake_.cancel();
    cv_.notify_all();
  }
  // A callback that calls shutdown runs on the timer thread, and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TimerQueue::settle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] {
    if (running_ != 0) return false;
    if (stopping_ || entries_.empty()) return true;
    return earliest()->second.due > clock_.now();
  });
}

std::map<TimerQueue::Id, TimerQueue::Entry>::iterator TimerQueue::earliest() {
  return std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    // Equal due times go by lower id, so the timer added first fires first.
    return a.second.due < b.second.due || (a.second.due == b.second.due && a.first < b.first);
  });
}

void TimerQueue::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto it = earliest();
    if (it->second.due > clock_.now()) {
      wake_ = Context::background().withCancel();
      auto wake = wake_;
      auto due = it->second.due;
      lk.unlock();
      clock_.waitUntil(wake, due);
      lk.lock();
      continue;
    }
    Id id = it->first;
    Entry e = std::move(it->second);
    entries_.erase(it);
    running_ = id;
    runningCancelled_ = false;
    lk.unlock();
    e.fn();
    lk.lock();
    if (e.period > Clock::duration::zero() && !runningCancelled_ && !stopping_) {
      // The next due time counts from the last due time, not from the callback's end: with period
      // 1s and due 10s, the next is 11s even if the callback ran until 10.5s.
      e.due += e.period;
      entries_.emplace(id, std::move(e));
    } else {
      lk.unlock();
      e.fn = nullptr;
      lk.lock();
    }
    running_ = 0;
    cv_.notify_all();
  }
}

}  // namespace tesk
