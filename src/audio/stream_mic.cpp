/*
 * A bounded ring of 20 ms frames guarded by one mutex and condition variable. offer never waits:
 * on a full queue it drops the oldest frame and counts it. receive, its timed form and tryReceive
 * all take from the head through takeLocked. Consecutive drops add up in burst_ and are logged
 * once, when a frame next finds room or the queue closes.
 */
#include "audio/stream_mic.hpp"

#include <utility>

#include "base/log.hpp"

namespace tesk::audio {

namespace {
void logBurst(std::uint64_t frames) {
  if (frames > 0) log::warn("microfone: áudio antigo descartado", "quadros", frames, "ms", frames * 20);
}
}  // namespace

bool MicQueue::offer(Frame frame) {
  std::uint64_t burstEnded = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // Full: moving head_ on discards the oldest frame. burst_ grows with each drop in a row until
    // a frame finds room.
    if (count_ == kCapacity) {
      // Swapped out below and freed off the lock, with the caller's copy of `frame`.
      head_ = (head_ + 1) % kCapacity;
      --count_;
      ++dropped_;
      ++burst_;
    } else {
      // There is room again, so the run of drops has ended. It is logged after the lock is
      // released.
      burstEnded = std::exchange(burst_, 0);
    }
    // Swapping keeps the slot's old buffer for the caller to free, off the lock.
    ring_[(head_ + count_) % kCapacity].swap(frame);
    ++count_;
  }
  cv_.notify_one();
  logBurst(burstEnded);
  return true;
}

MicQueue::Received MicQueue::takeLocked() {
  // Callers get here with count_ zero only once the queue is closed, so an empty queue means
  // closed and drained.
  if (count_ == 0) return {Status::Closed, {}};
  Received r{Status::Frame, std::move(ring_[head_])};
  // Resetting the slot leaves it empty for certain before it is written again.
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
  // The wake takes the lock before it notifies, so a waiter between its ctx.done() check and its
  // sleep cannot miss it.
  auto wake = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  bool ready = cv_.wait_for(lk, timeout, [&] { return count_ > 0 || closed_ || ctx.done(); });
  // Frames and closing win over a timeout or a finished ctx. If the predicate is true with
  // neither, ctx ended, which gives Cancelled.
  if (count_ > 0 || closed_) return takeLocked();
  return {ready ? Status::Cancelled : Status::TimedOut, {}};
}

MicQueue::Received MicQueue::tryReceive() {
  std::lock_guard lk(mu_);
  if (count_ > 0 || closed_) return takeLocked();
  return {Status::TimedOut, {}};
}

void MicQueue::close() {
  std::uint64_t burstEnded = 0;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    burstEnded = std::exchange(burst_, 0);
  }
  cv_.notify_all();
  logBurst(burstEnded);
}

std::size_t MicQueue::size() const {
  std::lock_guard lk(mu_);
  return count_;
}

std::uint64_t MicQueue::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

}  // namespace tesk::audio
