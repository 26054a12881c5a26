#pragma once
// The hand-over of 20 ms microphone frames from the capture thread to the call's send loop. Sound
// servers may hand over capture in large blocks (a raised quantum, a delayed USB or Bluetooth device
// catching up), so the queue holds seconds of audio: a burst waits here until the send side takes it.
// Only a stall longer than the whole queue loses audio, and then the oldest frames go, so the delay
// the queue adds stays bounded; the capture side never waits.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.hpp"
#include "base/pi_mutex.hpp"

namespace tesk::audio {

using Frame = std::vector<std::int16_t>;

class MicQueue {
 public:
  static constexpr std::size_t kCapacity = 250;  // 5 s of 20 ms frames

  // False when the queue is closed. On a full queue the oldest frame makes room for this one.
  bool offer(Frame frame);

  enum class Status { Frame, Closed, TimedOut, Cancelled };
  struct Received {
    Status status;
    Frame frame;  // set for Status::Frame
  };
  // Waits for the next frame. A closed queue still hands out the frames it holds, then reports Closed.
  Received receive();
  // Also gives up when `timeout` passes (TimedOut) or ctx ends (Cancelled).
  Received receive(const Context& ctx, std::chrono::steady_clock::duration timeout);
  // Never waits: a frame, Closed (closed and drained) or TimedOut (nothing there yet).
  Received tryReceive();

  void close();
  std::size_t size() const;
  // Frames dropped on overflow since the queue was made.
  std::uint64_t dropped() const;

 private:
  Received takeLocked();

  // The capture device's thread offers under it, the call's real-time media thread takes under it.
  mutable PiMutex mu_;
  std::condition_variable_any cv_;
  std::array<Frame, kCapacity> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t burst_ = 0;  // frames dropped since the queue last had room; logged when it ends
};

}  // namespace tesk::audio
