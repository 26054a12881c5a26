#pragma once
// When the call stream's jitter queue may take a splice out to drain back toward its target.
//
// A queue that grew during a stall and burst, or with a far end whose clock runs fast, would keep its
// extra delay for the rest of the call. So once the lowest level that the playback periods found has
// stayed more than a frame above the target for a while, up to a frame is taken out: the queue drains at
// a bounded rate (at most a frame per five played, 20 % faster than real time) and never to the target or
// below at its lowest. A window ends only in a period where packets came, so it holds the lowest level of
// the gap they ended. Arriving every 20 ms give or take some jitter, the lowest over one window of 100 ms
// tells. When they come in bursts further apart than that (Wi-Fi power saving, some mobile links), each
// burst has to last until the next and the gaps differ: the lowest is then judged over the last two
// seconds of windows, so a splice never takes out audio that a coming gap needs. A gap in which the queue
// ran dry anyway (a stall, the far end pausing) is no arrival cycle to keep.
//
// Counts in samples. Not thread-safe: the stream calls it under its lock.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tesk::audio {

class JitterDrain {
 public:
  // At most one splice per this many frames played.
  static constexpr int kWindowFrames = 5;
  // How far back the lowest level is judged while the packets come in bursts, and about how long a gap
  // longer than the window is remembered.
  static constexpr int kBurstHorizonMs = 2000;

  JitterDrain(std::size_t target, std::size_t frame, int rate);

  // A block was queued.
  void arrived() { arrived_ = true; }

  enum class Period { Waiting, RanDry, Played };
  // One playback period of n samples; level: what the queue held at its start. True when a splice of up to
  // a frame may be taken out now (it leaves the lowest level above the target).
  bool period(std::size_t level, std::size_t n, Period what);
  // Samples that left the queue without being played: a splice, or the oldest dropped on overflow.
  void tookOut(std::size_t samples) { tookOut_ += samples; }

  // The longest gap between arrivals that the queue bridged lately, in samples; for tests.
  std::size_t longestGap() const;

 private:
  struct Window {
    std::uint64_t low = 0;  // its lowest level plus what had been taken out before it ended
    std::size_t length = 0;
  };
  void noteArrival();
  void forget();
  // Ends the open window; true when the lowest level over the horizon leaves room for a splice.
  bool closeWindow();

  const std::size_t target_, frame_, window_, horizon_;

  bool arrived_ = false;
  std::size_t sinceArrival_ = 0;
  bool gapRanDry_ = true;  // the wait for the first packet is no gap between arrivals
  // The longest bridged gaps in the current and the previous stretch of the horizon's length.
  std::size_t gapNow_ = 0, gapBefore_ = 0, gapAge_ = 0;

  std::size_t played_ = 0;  // in the open window
  std::size_t low_ = SIZE_MAX;
  std::uint64_t tookOut_ = 0;
  // The windows judged, newest last; enough of them to span the horizon.
  std::array<Window, 32> windows_{};
  std::size_t windowCount_ = 0, newest_ = 0;
};

}  // namespace tesk::audio
