#include "phone/rx_stats.hpp"

#include <cmath>

namespace tesk::phone {

namespace {
// Nearest tenth, halves away from zero.
double roundTenth(double v) { return std::round(v * 10) / 10; }
}  // namespace

RxStats::RxStats(double rate, Clock& clock) : clock_(clock), rate_(rate == 0 ? 8000 : rate), t0_(clock.now()) {}

void RxStats::restartLocked(uint16_t seq, int64_t transit) {
  if (started_) {
    uint64_t expected = static_cast<uint64_t>(maxSeq_ - baseSeq_) + 1;
    priorExpected_ += expected;
    priorLost_ += runReceived_ < expected ? expected - runReceived_ : 0;
  }
  started_ = true;
  baseSeq_ = maxSeq_ = seq;
  runReceived_ = 1;
  badSeq_ = -1;
  transit_ = transit;
}

void RxStats::update(uint16_t seq, uint32_t ts, uint32_t ssrc, Clock::duration age) {
  std::lock_guard lk(mu_);
  double elapsed = std::chrono::duration<double>(clock_.now() - age - t0_).count();
  auto arrival = static_cast<int64_t>(elapsed * rate_);
  ++received_;
  if (!started_ || ssrc != ssrc_) {
    // A new source: its numbering, timestamps and jitter are its own.
    ssrc_ = ssrc;
    lastTs_ = ts;
    extTs_ = ts;
    jitter_ = 0;
    restartLocked(seq, arrival - extTs_);
    return;
  }
  const uint16_t low = static_cast<uint16_t>(maxSeq_);
  const uint16_t ahead = static_cast<uint16_t>(seq - low);
  if (ahead == 0 || ahead > 65536 - kMaxMisorder) {
    ++runReceived_;  // repeated or late
  } else if (ahead < kMaxDropout) {
    maxSeq_ += ahead;  // in order, or a gap; a wrap past 65535 carries into the upper half
    ++runReceived_;
    badSeq_ = -1;
  } else if (seq == badSeq_) {
    // Two in a row far from the old numbering: the sender restarted it (both packets belong to the new run).
    extTs_ += static_cast<int32_t>(ts - lastTs_);
    lastTs_ = ts;
    restartLocked(static_cast<uint16_t>(seq - 1), arrival - extTs_);
    maxSeq_ = baseSeq_ + 1;
    runReceived_ = 2;
    return;
  } else {
    badSeq_ = static_cast<uint16_t>(seq + 1);  // a stray packet, unless the next one follows it
    return;
  }

  // Interarrival jitter (gain 1/16). Packets that repeat the last timestamp (the continuation and end
  // packets of a telephone event) say nothing about transit, so they leave it alone.
  if (ts == lastTs_) return;
  extTs_ += static_cast<int32_t>(ts - lastTs_);
  lastTs_ = ts;
  int64_t t = arrival - extTs_;
  int64_t d = t - transit_;
  transit_ = t;
  jitter_ += (static_cast<double>(d < 0 ? -d : d) - jitter_) * 0.0625;
}

void RxStats::addTx() {
  std::lock_guard lk(mu_);
  ++tx_;
}

nlohmann::json RxStats::summary() const {
  std::lock_guard lk(mu_);
  uint64_t expected = priorExpected_, lost = priorLost_;
  if (started_) {
    uint64_t run = static_cast<uint64_t>(maxSeq_ - baseSeq_) + 1;
    expected += run;
    lost += runReceived_ < run ? run - runReceived_ : 0;
  }
  double lossPct = expected == 0 ? 0 : roundTenth(100.0 * static_cast<double>(lost) / static_cast<double>(expected));
  double jitterMs = roundTenth(jitter_ / rate_ * 1000);
  return {{"rx", received_}, {"tx", tx_}, {"lost", lost}, {"lossPct", lossPct}, {"jitterMs", jitterMs}};
}

}  // namespace tesk::phone
