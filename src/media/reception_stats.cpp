/*
 * Tracks one RTP source's sequence numbers, arrival timing and last sender report to fill RTCP
 * receiver report blocks. onPacket and onSenderReport update the state; nextBlock reads it and
 * moves the interval on, so fraction lost covers only packets since the previous call.
 */
#include "media/reception_stats.hpp"

#include <algorithm>
#include <cmath>

namespace tesk::media {
namespace {
constexpr std::uint16_t kMaxDropout = 3000;
constexpr std::uint16_t kMaxMisorder = 100;
}  // namespace

void ReceptionStats::onPacket(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t timestamp, time_point arrival) {
  // The first packet, or one from a new SSRC, resets every counter; transit_ starts as minus the
  // timestamp because arrival units are counted from this packet's arrival.
  if (!started_ || ssrc != ssrc_) {
    started_ = true;
    ssrc_ = ssrc;
    maxSeq_ = seq;
    baseSeq_ = seq;
    cycles_ = 0;
    expectedPrior_ = receivedPrior_ = 0;
    jitter_ = 0;
    origin_ = arrival;
    transit_ = -static_cast<std::int64_t>(timestamp);
    received_ = 1;
    return;
  }
  std::uint16_t delta = static_cast<std::uint16_t>(seq - maxSeq_);
  // delta is the forward distance in 16 bits: after 65530, seq 5 gives 11, which counts as in
  // order and, being smaller, adds a cycle.
  if (delta < kMaxDropout) {
    if (seq < maxSeq_) cycles_ += 65536;
    maxSeq_ = seq;
  } else if (delta <= 65535 - kMaxMisorder) {
    // A very large jump: the source restarted its numbering.
    maxSeq_ = seq;
    baseSeq_ = cycles_ + seq;
  }  // else a late or repeated packet
  ++received_;

  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - origin_).count();
  // Microseconds times the clock rate: 20 ms at 8000 Hz gives 20000 * 8000 / 1000000 = 160 units.
  std::int64_t arrivalUnits = elapsed / 1000 * clockRate_ / 1000000;
  // Timestamps wrap at 2^32: take the transit difference modulo that.
  std::int64_t transit = arrivalUnits - static_cast<std::int64_t>(timestamp);
  auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(transit - transit_));
  transit_ = transit;
  // Each packet moves the estimate a sixteenth of the way toward |d|: from 0, a change of 160
  // units makes it 10.
  jitter_ += (std::abs(static_cast<double>(d)) - jitter_) / 16.0;
}

void ReceptionStats::onSenderReport(std::uint64_t ntpTime, time_point arrival) {
  lastSr_ = static_cast<std::uint32_t>(ntpTime >> 16);
  lastSrArrival_ = arrival;
}

std::int64_t ReceptionStats::cumulativeLost() const {
  if (!started_) return 0;
  std::int64_t expected = static_cast<std::int64_t>(extendedHighest()) - baseSeq_ + 1;
  return expected - static_cast<std::int64_t>(received_);
}

std::optional<ReportBlock> ReceptionStats::nextBlock(time_point now) {
  if (!started_) return std::nullopt;
  ReportBlock b;
  b.ssrc = ssrc_;
  std::uint64_t expected = static_cast<std::uint64_t>(extendedHighest()) - baseSeq_ + 1;
  std::int64_t expectedInterval = static_cast<std::int64_t>(expected - expectedPrior_);
  std::int64_t receivedInterval = static_cast<std::int64_t>(received_ - receivedPrior_);
  expectedPrior_ = expected;
  receivedPrior_ = received_;
  std::int64_t lostInterval = expectedInterval - receivedInterval;
  if (expectedInterval > 0 && lostInterval > 0) {
    // Lost over expected in 1/256: 5 lost of 50 expected gives 5 * 256 / 50 = 25.
    b.fractionLost = static_cast<std::uint8_t>(std::min<std::int64_t>((lostInterval << 8) / expectedInterval, 255));
  }
  b.cumulativeLost = static_cast<std::int32_t>(std::clamp<std::int64_t>(cumulativeLost(), -0x800000, 0x7FFFFF));
  b.highestSequence = extendedHighest();
  b.jitter = static_cast<std::uint32_t>(jitter_);
  if (lastSrArrival_) {
    b.lastSr = lastSr_;
    auto delay = std::chrono::duration<double>(now - *lastSrArrival_).count();
    // Half a second since the SR gives 32768.
    b.delaySinceLastSr = static_cast<std::uint32_t>(std::max(0.0, delay) * 65536.0);
  }
  return b;
}

}  // namespace tesk::media
