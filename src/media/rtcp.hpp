#pragma once
// RTCP sender and receiver reports, SDES CNAME and BYE (RFC 3550 section 6), built as compound packets.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::media {

struct ReportBlock {
  std::uint32_t ssrc = 0;           // the source this block reports on
  std::uint8_t fractionLost = 0;    // since the previous report, in 1/256
  std::int32_t cumulativeLost = 0;  // 24-bit signed on the wire
  std::uint32_t highestSequence = 0;  // extended
  std::uint32_t jitter = 0;         // timestamp units
  std::uint32_t lastSr = 0;         // middle 32 bits of the last SR's NTP time
  std::uint32_t delaySinceLastSr = 0;  // 1/65536 s
  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

struct SenderInfo {
  std::uint64_t ntpTime = 0;
  std::uint32_t rtpTimestamp = 0;
  std::uint32_t packetCount = 0;
  std::uint32_t octetCount = 0;
  friend bool operator==(const SenderInfo&, const SenderInfo&) = default;
};

struct RtcpReport {
  std::uint32_t ssrc = 0;
  std::optional<SenderInfo> sender;  // SR when set, RR otherwise
  std::vector<ReportBlock> blocks;
  friend bool operator==(const RtcpReport&, const RtcpReport&) = default;
};

// SR or RR, then SDES with the CNAME, then BYE when `bye` is set.
std::vector<std::uint8_t> buildRtcp(const RtcpReport& report, std::string_view cname, bool bye = false);

struct RtcpContent {
  std::vector<RtcpReport> reports;
  bool bye = false;
};
// None unless the whole compound packet is well formed.
std::optional<RtcpContent> parseRtcp(std::span<const std::uint8_t> packet);

// The wall clock as a 64-bit NTP timestamp, for sender reports.
std::uint64_t ntpNow();
// A random CNAME of 16 hex digits: it names a session without telling anything about the host.
std::string randomCname();

}  // namespace tesk::media
