#pragma once
// A far end whose 20 ms packets reach us in bursts, as over Wi-Fi with power saving or some mobile links:
// each burst brings the packets sent since the one before. A call stream plays them against a model of
// the same queue without the drain (prefill, underrun, overflow), so what the drain costs shows as the
// difference between the two. Shared by the stream's tests and bench/audio_stream.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/stream.hpp"

namespace tesk::audio::testing {

struct Bursts {
  int jitterMs = 60;
  std::vector<int> packets;  // per burst, taken in turn; a burst of n comes n × 20 ms after the one before
  int extraMs = 0;           // more audio in the first burst, as after a stall
  int periodMs = 20;         // the playback device's
  int seconds = 20;

  std::string name() const {
    std::string s = std::to_string(jitterMs) + " ms jitter, bursts of";
    for (std::size_t i = 0; i < packets.size() && i < 4; ++i) s += (i ? "/" : " ") + std::to_string(packets[i]);
    if (packets.size() > 4) s += "/…";
    if (extraMs) s += ", " + std::to_string(extraMs) + " ms more at first";
    return s + ", " + std::to_string(periodMs) + " ms periods";
  }
};

struct BurstsOutcome {
  int silent = 0;               // playback periods with a gap in the sound, once it had started
  int silentWithoutDrain = 0;   // the same for the model of the queue without the drain
  std::size_t cut = 0;          // samples the stream took out (written, neither played nor still queued)
  std::size_t cutWithoutDrain = 0;
};

// The stream's queue without the drain, counted in samples.
class UndrainedQueue {
 public:
  UndrainedQueue(std::size_t prefill, std::size_t maxQueue) : prefill_(prefill), maxQueue_(maxQueue) {}
  void write(std::size_t n) {
    level_ += n;
    if (level_ <= maxQueue_) return;
    std::size_t drop = std::min(level_, level_ - maxQueue_ + prefill_ / 2);
    level_ -= drop;
    dropped_ += drop;
    buffering_ = false;
  }
  // Plays one period; false when it ran dry or was still buffering.
  bool play(std::size_t n) {
    if (buffering_ && level_ < prefill_) return false;
    buffering_ = false;
    if (level_ < n) {
      level_ = 0;
      buffering_ = true;
      return false;
    }
    level_ -= n;
    return true;
  }
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t prefill_, maxQueue_, level_ = 0, dropped_ = 0;
  bool buffering_ = true;
};

// A tone that never reaches zero, so any zero sample that plays is a gap.
inline std::int16_t burstToneAt(std::size_t n) {
  constexpr double kStep = 2 * 3.14159265358979323846 * 440 / 8000;
  return static_cast<std::int16_t>(9000 + 6000 * std::sin(kStep * static_cast<double>(n)));
}

inline BurstsOutcome playBursts(const Bursts& b) {
  constexpr int kRate = 8000;
  constexpr std::size_t kPacket = kRate / 50;
  StreamOptions o;
  o.SampleRate = kRate;
  o.JitterMs = b.jitterMs;
  Stream s(o);
  UndrainedQueue model(static_cast<std::size_t>(kRate) * b.jitterMs / 1000, kRate / 2);
  const auto period = static_cast<std::size_t>(kRate / 1000 * b.periodMs);
  std::vector<std::int16_t> out(period);
  std::vector<std::int16_t> block;
  std::size_t written = 0, played = 0, toneAt = 0;
  BurstsOutcome r;
  bool started = false, modelStarted = false;
  int nextBurstMs = 0;
  std::size_t burst = 0;
  for (int t = 0; t < b.seconds * 1000; t += b.periodMs) {
    while (nextBurstMs <= t) {
      const int n = b.packets[burst % b.packets.size()];
      const int extra = burst++ == 0 ? b.extraMs / 20 : 0;
      for (int p = 0; p < n + extra; ++p) {
        block.resize(kPacket);
        for (auto& v : block) v = burstToneAt(toneAt++);
        s.WriteRemote(block);
        model.write(kPacket);
        written += kPacket;
      }
      nextBurstMs += n * 20;
    }
    s.onPlayback(std::as_writable_bytes(std::span(out)), {}, static_cast<std::uint32_t>(period));
    auto sounding = static_cast<std::size_t>(std::count_if(out.begin(), out.end(), [](std::int16_t v) { return v != 0; }));
    played += sounding;
    if (started && sounding < period) ++r.silent;
    started = started || sounding > 0;
    bool modelPlayed = model.play(period);
    if (modelStarted && !modelPlayed) ++r.silentWithoutDrain;
    modelStarted = modelStarted || modelPlayed;
  }
  r.cut = written - played - s.queued();
  r.cutWithoutDrain = model.dropped();
  return r;
}

}  // namespace tesk::audio::testing
