/*
 * Parses version 2 RTP packets into a header and a payload view that points into the input, and
 * writes the fixed header with a payload into a reused buffer.
 */
#include "media/rtp_packet.hpp"

namespace tesk::media {

std::optional<RtpPacketView> parseRtp(std::span<const std::uint8_t> p) {
  if (p.size() < kRtpHeaderSize || (p[0] >> 6) != 2) return std::nullopt;
  bool padding = p[0] & 0x20;
  bool extension = p[0] & 0x10;
  std::size_t csrcs = p[0] & 0x0F;
  RtpPacketView v;
  v.header.marker = p[1] & 0x80;
  v.header.payloadType = p[1] & 0x7F;
  v.header.sequence = getU16(p, 2);
  v.header.timestamp = getU32(p, 4);
  v.header.ssrc = getU32(p, 8);
  std::size_t start = kRtpHeaderSize + 4 * csrcs;
  if (extension) {
    if (p.size() < start + 4) return std::nullopt;
    // The extension's 16-bit length counts 32-bit words after its own 4-byte header.
    start += 4 + 4 * static_cast<std::size_t>(getU16(p, start + 2));
  }
  std::size_t end = p.size();
  if (padding) {
    // The last byte counts the padding, itself included; 0 or more than the packet is refused.
    std::size_t pad = p.back();
    if (pad == 0 || pad > end) return std::nullopt;
    end -= pad;
  }
  if (start > end) return std::nullopt;
  v.payload = p.subspan(start, end - start);
  return v;
}

void writeRtp(const RtpHeader& h, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  out.clear();
  // Version 2, no padding, no extension, no CSRCs.
  out.push_back(0x80);
  out.push_back(static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payloadType & 0x7F)));
  putU16(out, h.sequence);
  putU32(out, h.timestamp);
  putU32(out, h.ssrc);
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace tesk::media
