#pragma once
// Collects the phone's events and lets a test wait for one.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tesk::phone::testing {

class EventRecorder {
 public:
  // Runs on the emitting thread before each event is kept, as the desktop's handling does (which may take
  // long, such as closing a popup). Set before the phone speaks.
  std::function<void(const std::string&, const nlohmann::json&)> onEvent;

  void operator()(const std::string& name, const nlohmann::json& payload) {
    if (onEvent) onEvent(name, payload);
    {
      std::lock_guard lk(mu_);
      events_.push_back({name, payload});
    }
    cv_.notify_all();
  }

  // The texts of the status events so far.
  std::vector<std::string> statusTexts() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [name, p] : events_) {
      if (name == "status") out.push_back(p["text"].get<std::string>());
    }
    return out;
  }

  // Waits until a status event with this text has come (at least `count` of them); false after `limit`.
  bool awaitStatus(const std::string& text, size_t count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t n = 0;
      for (auto& [name, p] : events_) {
        if (name == "status" && p["text"] == text) ++n;
      }
      return n >= count;
    });
  }

  // Waits until an event with this name has come; false after 10 s.
  bool awaitEvent(const std::string& name) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      for (auto& e : events_) {
        if (e.first == name) return true;
      }
      return false;
    });
  }

  // Waits until an event with this name and a payload that pred accepts has come; that payload, or none
  // after `limit`.
  template <class Pred>
  std::optional<nlohmann::json> awaitWhere(const std::string& name, Pred pred,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    std::optional<nlohmann::json> found;
    cv_.wait_for(lk, limit, [&] {
      for (auto& e : events_) {
        if (e.first == name && pred(e.second)) {
          found = e.second;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<std::pair<std::string, nlohmann::json>> all() {
    std::lock_guard lk(mu_);
    return events_;
  }

  size_t size() {
    std::lock_guard lk(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace tesk::phone::testing
