#include "phone/rx_stats.hpp"

#include <cmath>

namespace tesk::phone {

namespace {
// Nearest tenth, halves away from zero.
double roundTenth(double v) { return std::round(v * 10) / 10; }
}  // namespace

RxStats::RxStats(double rate, Clock& clock) : clock_(clock), rate_(rate == 0 ? 8000 : rate), t0_(clock.now()) {}

void RxStats::update(uint16_t seq, uint32_t ts) {
  std::lock_guard lk(mu_);
  double elapsed = std::chrono::duration<double>(clock_.now() - t0_).count();
  auto arrival = static_cast<int64_t>(elapsed * rate_);
  ++received_;
  if (!started_) {
    started_ = true;
    baseSeq_ = maxSeq_ = seq;
    lastTs_ = ts;
    extTs_ = ts;
    transit_ = arrival - extTs_;
    return;
  }
  uint32_t low = maxSeq_ % 65536;
  uint32_t candidate = maxSeq_ - low + seq;
  if (low > seq && low - seq > 32768) {
    candidate += 65536;
  } else if (seq > low && seq - low > 32768 && candidate >= 65536) {
    candidate -= 65536;
  }
  if (candidate > maxSeq_) maxSeq_ = candidate;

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
  uint64_t expected = 0, lost = 0;
  if (started_) {
    expected = static_cast<uint64_t>(static_cast<uint32_t>(maxSeq_ - baseSeq_)) + 1;
    lost = received_ < expected ? expected - received_ : 0;
  }
  double lossPct = expected == 0 ? 0 : roundTenth(100.0 * static_cast<double>(lost) / static_cast<double>(expected));
  double jitterMs = roundTenth(jitter_ / rate_ * 1000);
  return {{"rx", received_}, {"tx", tx_}, {"lost", lost}, {"lossPct", lossPct}, {"jitterMs", jitterMs}};
}

}  // namespace tesk::phone
