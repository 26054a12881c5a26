#pragma once
// Keeps log records that the network can trigger at will down to one per period.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tesk::log {

class Throttle {
 public:
  explicit Throttle(std::chrono::steady_clock::duration period) : period_(period) {}

  // For a record that may be written: how many were held back since the last one written, or none when
  // this one is held back too.
  std::optional<std::uint64_t> pass() {
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    if (written_ && now - last_ < period_) {
      ++held_;
      return std::nullopt;
    }
    written_ = true;
    last_ = now;
    auto held = held_;
    held_ = 0;
    return held;
  }

 private:
  const std::chrono::steady_clock::duration period_;
  std::mutex mu_;
  bool written_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t held_ = 0;
};

}  // namespace tesk::log
