#pragma once
// Receive statistics of one connected call, RFC 3550 style: counts, loss and interarrival jitter.
//
// Every packet of the far end's stream counts, whatever its payload type: telephone events and comfort
// noise share the audio's sequence numbers, so leaving them out would show them as lost. Sequence
// numbers follow RFC 3550 A.1: a step forward of less than kMaxDropout (with a wrap past 65535) moves
// the highest number on; a packet up to kMaxMisorder behind it is late or repeated; anything further
// off in either direction is a restart of the numbering when the next packet follows it in sequence,
// and a stray packet otherwise. A new SSRC starts the sequence and jitter counts again at once (no
// probation: the media layer only lets the negotiated source through). Loss counted before a restart
// stays in the totals; "rx" counts every packet.
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"

namespace tesk::phone {

class RxStats {
 public:
  static constexpr uint16_t kMaxDropout = 3000;
  static constexpr uint16_t kMaxMisorder = 100;

  // rate: the audio codec's clock rate in Hz (0 means 8000). The arrival clock starts now.
  explicit RxStats(double rate, Clock& clock = systemClock());

  // One received packet, which arrived `age` ago; constant time, no allocation.
  void update(uint16_t seq, uint32_t ts, uint32_t ssrc = 0, Clock::duration age = {});
  // One 20 ms frame handed to the encoder.
  void addTx();
  // {"rx", "tx", "lost", "lossPct", "jitterMs"}
  nlohmann::json summary() const;

 private:
  // Closes the current run of sequence numbers into the totals and starts one at seq.
  void restartLocked(uint16_t seq, int64_t transit);

  Clock& clock_;
  mutable std::mutex mu_;
  uint64_t received_ = 0;  // every packet
  bool started_ = false;
  uint32_t ssrc_ = 0;
  // The current run of sequence numbers.
  uint32_t baseSeq_ = 0;
  uint32_t maxSeq_ = 0;  // wrap count * 65536 + sequence number
  uint64_t runReceived_ = 0;
  int32_t badSeq_ = -1;  // the number that confirms a far jump as a restart
  // Runs closed by a restart or a new source.
  uint64_t priorExpected_ = 0;
  uint64_t priorLost_ = 0;
  // Jitter: transit of the last packet that carried a new timestamp.
  int64_t transit_ = 0;
  int64_t extTs_ = 0;  // RTP timestamp unwrapped, so a sender's wrap does not spike the jitter
  uint32_t lastTs_ = 0;
  double jitter_ = 0;
  double rate_;
  Clock::time_point t0_;
  uint64_t tx_ = 0;
};

}  // namespace tesk::phone
