#pragma once
// The hand-over of 20 ms microphone frames from the capture thread to the call's send loop:
// room for 16 frames; a frame offered to a full queue is dropped, so the capture side never waits.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.hpp"

namespace tesk::audio {

using Frame = std::vector<std::int16_t>;

class MicQueue {
 public:
  static constexpr std::size_t kCapacity = 16;

  // False when the frame was dropped (queue full or closed).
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

 private:
  Received takeLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::array<Frame, kCapacity> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace tesk::audio
