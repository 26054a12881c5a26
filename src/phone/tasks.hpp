#pragma once
// Threads the phone starts for its tasks; the destructor waits for the ones still running.
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tesk::phone {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { joinAll(); }

  void spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    reapLocked();
    auto& slot = running_.emplace_back();
    slot.thread = std::thread([fn = std::move(fn), &slot, this] {
      fn();
      std::lock_guard lk(mu_);
      slot.finished = true;
    });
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

}  // namespace tesk::phone
