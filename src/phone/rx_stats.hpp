#pragma once
// Receive statistics of one connected call, RFC 3550 style: counts, loss and interarrival jitter.
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"

namespace tesk::phone {

class RxStats {
 public:
  // rate: the codec's clock rate in Hz (0 means 8000). The arrival clock starts now.
  explicit RxStats(double rate, Clock& clock = systemClock());

  // One received packet; constant time, no allocation.
  void update(uint16_t seq, uint32_t ts);
  // One 20 ms frame handed to the encoder.
  void addTx();
  // {"rx", "tx", "lost", "lossPct", "jitterMs"}
  nlohmann::json summary() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  uint64_t received_ = 0;
  uint32_t baseSeq_ = 0;
  uint32_t maxSeq_ = 0;  // wrap count * 65536 + sequence number
  bool started_ = false;
  int64_t transit_ = 0;
  int64_t extTs_ = 0;  // RTP timestamp unwrapped, so a sender's wrap does not spike the jitter
  uint32_t lastTs_ = 0;
  double jitter_ = 0;
  double rate_;
  Clock::time_point t0_;
  uint64_t tx_ = 0;
};

}  // namespace tesk::phone
