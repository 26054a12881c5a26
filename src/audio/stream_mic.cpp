#include "audio/stream_mic.hpp"

namespace tesk::audio {

bool MicQueue::offer(Frame frame) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || count_ == kCapacity) return false;
    // Swapping keeps the slot's old buffer for the caller to free, off the lock.
    ring_[(head_ + count_) % kCapacity].swap(frame);
    ++count_;
  }
  cv_.notify_one();
  return true;
}

MicQueue::Received MicQueue::takeLocked() {
  if (count_ == 0) return {Status::Closed, {}};
  Received r{Status::Frame, std::move(ring_[head_])};
  ring_[head_] = Frame();
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return r;
}

MicQueue::Received MicQueue::receive() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ > 0 || closed_; });
  return takeLocked();
}

MicQueue::Received MicQueue::receive(const Context& ctx, std::chrono::steady_clock::duration timeout) {
  auto wake = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  bool ready = cv_.wait_for(lk, timeout, [&] { return count_ > 0 || closed_ || ctx.done(); });
  if (count_ > 0 || closed_) return takeLocked();
  return {ready ? Status::Cancelled : Status::TimedOut, {}};
}

MicQueue::Received MicQueue::tryReceive() {
  std::lock_guard lk(mu_);
  if (count_ > 0 || closed_) return takeLocked();
  return {Status::TimedOut, {}};
}

void MicQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t MicQueue::size() const {
  std::lock_guard lk(mu_);
  return count_;
}

}  // namespace tesk::audio
