#pragma once
// The RTP fixed header (RFC 3550 section 5.1), read and written in network byte order.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tesk::media {

inline constexpr std::size_t kRtpHeaderSize = 12;

struct RtpHeader {
  bool marker = false;
  std::uint8_t payloadType = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  friend bool operator==(const RtpHeader&, const RtpHeader&) = default;
};

struct RtpPacketView {
  RtpHeader header;
  std::span<const std::uint8_t> payload;  // CSRCs, header extension and padding removed
};

// None for anything that is not a well-formed version 2 RTP packet.
std::optional<RtpPacketView> parseRtp(std::span<const std::uint8_t> packet);
// Replaces `out` with header and payload (no CSRCs, no extension, no padding).
void writeRtp(const RtpHeader& h, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

// Big-endian helpers shared by the RTP and RTCP code.
inline void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  putU16(out, static_cast<std::uint16_t>(v >> 16));
  putU16(out, static_cast<std::uint16_t>(v));
}
inline std::uint16_t getU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t getU32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(getU16(b, at)) << 16 | getU16(b, at + 2);
}

}  // namespace tesk::media
