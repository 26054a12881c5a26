#pragma once
// Threads the phone starts for its tasks, and the gate its callbacks pass; the phone's destruction waits for
// both.
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/error.hpp"
#include "base/thread_start.hpp"

namespace tesk::phone {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { joinAll(); }

  // Runs fn on a thread of its own; an error, and fn not run, when no thread can be started.
  Error spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    reapLocked();
    auto& slot = running_.emplace_back();
    auto started = startThread([fn = std::move(fn), &slot, this] {
      fn();
      std::lock_guard lk(mu_);
      slot.finished = true;
    });
    if (!started) {
      running_.pop_back();
      return started.error();
    }
    slot.thread = std::move(*started);
    return {};
  }

  // Tasks may start further tasks while they end, so this repeats until none is left.
  void joinAll() {
    for (;;) {
      std::list<Slot> all;
      {
        std::lock_guard lk(mu_);
        if (running_.empty()) return;
        all.swap(running_);
      }
      for (auto& s : all) s.thread.join();
    }
  }

 private:
  struct Slot {
    std::thread thread;
    bool finished = false;
  };
  void reapLocked() {
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->finished) {
        it->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Slot> running_;
};

// Lets callbacks from other layers (request handlers, a dialog's end) into the phone while it lives; closing
// it refuses new ones and waits for those inside.
class Gate {
 public:
  class Pass {
   public:
    Pass() = default;
    explicit Pass(Gate* g) : g_(g) {}
    Pass(Pass&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (g_) g_->leave();
    }
    explicit operator bool() const { return g_ != nullptr; }

   private:
    Gate* g_ = nullptr;
  };

  Pass enter() {
    std::lock_guard lk(mu_);
    if (closed_) return Pass();
    ++inside_;
    return Pass(this);
  }
  void close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    cv_.wait(lk, [&] { return inside_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard lk(mu_);
    if (--inside_ == 0) cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace tesk::phone
