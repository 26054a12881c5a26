/*
 * Serialises an RtcpReport with a CNAME, and a BYE when asked, into one compound RTCP packet, and
 * parses a compound packet back into its reports and BYE flag, skipping other packet types. Report
 * blocks take 24 bytes each through putBlock and getBlock, which share the 24-bit signed encoding
 * of cumulative loss. ntpNow and randomCname supply the sender-report time and the CNAME text.
 */
#include "media/rtcp.hpp"

#include <algorithm>
#include <chrono>

#include "media/random.hpp"
#include "media/rtp_packet.hpp"

namespace tesk::media {
namespace {

constexpr std::uint8_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203;
constexpr std::size_t kBlockSize = 24;

// words goes into the length field, the packet's size in 32-bit words minus one; the first byte
// carries version 2 and the 5-bit count.
void putHeader(std::vector<std::uint8_t>& out, std::uint8_t count, std::uint8_t type, std::size_t words) {
  out.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1F)));
  out.push_back(type);
  putU16(out, static_cast<std::uint16_t>(words));
}

void putBlock(std::vector<std::uint8_t>& out, const ReportBlock& b) {
  putU32(out, b.ssrc);
  // Clamped to the 24-bit two's complement range: -1 goes out as 0xFFFFFF.
  auto lost = static_cast<std::uint32_t>(std::clamp(b.cumulativeLost, -0x800000, 0x7FFFFF)) & 0xFFFFFF;
  putU32(out, static_cast<std::uint32_t>(b.fractionLost) << 24 | lost);
  putU32(out, b.highestSequence);
  putU32(out, b.jitter);
  putU32(out, b.lastSr);
  putU32(out, b.delaySinceLastSr);
}

ReportBlock getBlock(std::span<const std::uint8_t> p, std::size_t at) {
  ReportBlock b;
  b.ssrc = getU32(p, at);
  b.fractionLost = p[at + 4];
  std::uint32_t lost = getU32(p, at + 4) & 0xFFFFFF;
  // Sign-extends the 24 bits, so 0xFFFFFF reads back as -1.
  b.cumulativeLost = (lost & 0x800000) ? static_cast<std::int32_t>(lost) - 0x1000000 : static_cast<std::int32_t>(lost);
  b.highestSequence = getU32(p, at + 8);
  b.jitter = getU32(p, at + 12);
  b.lastSr = getU32(p, at + 16);
  b.delaySinceLastSr = getU32(p, at + 20);
  return b;
}

}  // namespace

std::vector<std::uint8_t> buildRtcp(const RtcpReport& r, std::string_view cname, bool bye) {
  std::vector<std::uint8_t> out;
  // The 5-bit count field holds at most 31 blocks; any beyond that are not written.
  std::size_t blocks = std::min<std::size_t>(r.blocks.size(), 31);
  // An RR with one block gives 1 + 6 = 7, for a 32-byte packet.
  std::size_t words = 1 + (r.sender ? 5 : 0) + blocks * 6;
  putHeader(out, static_cast<std::uint8_t>(blocks), r.sender ? kSr : kRr, words);
  putU32(out, r.ssrc);
  if (r.sender) {
    putU32(out, static_cast<std::uint32_t>(r.sender->ntpTime >> 32));
    putU32(out, static_cast<std::uint32_t>(r.sender->ntpTime));
    putU32(out, r.sender->rtpTimestamp);
    putU32(out, r.sender->packetCount);
    putU32(out, r.sender->octetCount);
  }
  for (std::size_t i = 0; i < blocks; ++i) putBlock(out, r.blocks[i]);

  // The item's length is a single byte.
  cname = cname.substr(0, 255);
  std::size_t chunk = 4 + 2 + cname.size() + 1;  // SSRC, CNAME item, end of list
  // A 10-character CNAME makes a 17-byte chunk padded to 20, so four zeros follow: the end-of-list
  // byte and three of padding.
  std::size_t padded = (chunk + 3) / 4 * 4;
  putHeader(out, 1, kSdes, padded / 4);
  putU32(out, r.ssrc);
  out.push_back(1);  // CNAME
  out.push_back(static_cast<std::uint8_t>(cname.size()));
  out.insert(out.end(), cname.begin(), cname.end());
  out.insert(out.end(), padded - chunk + 1, 0);

  if (bye) {
    putHeader(out, 1, kBye, 1);
    putU32(out, r.ssrc);
  }
  return out;
}

std::optional<RtcpContent> parseRtcp(std::span<const std::uint8_t> p) {
  RtcpContent c;
  std::size_t at = 0;
  if (p.size() < 4) return std::nullopt;
  while (at < p.size()) {
    if (p.size() - at < 4 || (p[at] >> 6) != 2) return std::nullopt;
    std::size_t count = p[at] & 0x1F;
    std::uint8_t type = p[at + 1];
    // The field counts words minus one: 7 means 32 bytes.
    std::size_t len = (static_cast<std::size_t>(getU16(p, at + 2)) + 1) * 4;
    if (len > p.size() - at) return std::nullopt;
    auto body = p.subspan(at, len);
    if (type == kSr || type == kRr) {
      std::size_t fixed = type == kSr ? 28 : 8;
      // The declared count must fit: an SR needs 28 bytes before its blocks, an RR 8.
      if (len < fixed + count * kBlockSize) return std::nullopt;
      RtcpReport r;
      r.ssrc = getU32(body, 4);
      if (type == kSr) {
        SenderInfo s;
        s.ntpTime = static_cast<std::uint64_t>(getU32(body, 8)) << 32 | getU32(body, 12);
        s.rtpTimestamp = getU32(body, 16);
        s.packetCount = getU32(body, 20);
        s.octetCount = getU32(body, 24);
        r.sender = s;
      }
      for (std::size_t i = 0; i < count; ++i) r.blocks.push_back(getBlock(body, fixed + i * kBlockSize));
      c.reports.push_back(std::move(r));
    } else if (type == kBye) {
      c.bye = true;
    }
    at += len;
  }
  return c;
}

std::uint64_t ntpNow() {
  constexpr std::uint64_t kNtpUnixOffset = 2208988800ULL;  // 1900 to 1970 in seconds
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  // Nanoseconds scaled to units of 1/2^32 s: 500000000 ns gives 2^31.
  std::uint64_t fraction = (static_cast<std::uint64_t>(frac) << 32) / 1000000000ULL;
  return (static_cast<std::uint64_t>(secs.count()) + kNtpUnixOffset) << 32 | fraction;
}

std::string randomCname() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 2; ++i) {
    auto v = randomU32();
    // Low nibble first, eight hex digits per draw.
    for (int j = 0; j < 8; ++j) s.push_back(kHex[(v >> (4 * j)) & 0xF]);
  }
  return s;
}

}  // namespace tesk::media
