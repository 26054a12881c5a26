#pragma once
// What the receiver reports about one source (RFC 3550 appendix A.1, A.3 and A.8): extended
// highest sequence number, cumulative and fractional loss, interarrival jitter.
#include <chrono>
#include <cstdint>
#include <optional>

#include "media/rtcp.hpp"

namespace tesk::media {

class ReceptionStats {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit ReceptionStats(std::uint32_t clockRate = 8000) : clockRate_(clockRate ? clockRate : 8000) {}
  void setClockRate(std::uint32_t rate) { clockRate_ = rate ? rate : 8000; }

  // A packet from `ssrc`; a new source starts the counts again.
  void onPacket(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t timestamp, time_point arrival);
  // The sender report the source sent last (for LSR and DLSR).
  void onSenderReport(std::uint64_t ntpTime, time_point arrival);

  bool hasSource() const { return started_; }
  std::uint32_t extendedHighest() const { return cycles_ + maxSeq_; }
  std::int64_t cumulativeLost() const;
  double jitter() const { return jitter_; }
  std::uint64_t received() const { return received_; }

  // The block for the next report; moves the "since last report" interval on. None before any packet.
  std::optional<ReportBlock> nextBlock(time_point now);

 private:
  std::uint32_t clockRate_;
  bool started_ = false;
  std::uint32_t ssrc_ = 0;
  std::uint16_t maxSeq_ = 0;
  std::uint32_t cycles_ = 0;
  std::uint32_t baseSeq_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t expectedPrior_ = 0;
  std::uint64_t receivedPrior_ = 0;
  double jitter_ = 0;
  std::int64_t transit_ = 0;
  time_point origin_{};
  std::uint32_t lastSr_ = 0;
  std::optional<time_point> lastSrArrival_;
};

}  // namespace tesk::media
