#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "media/reception_stats.hpp"
#include "media/rtcp.hpp"
#include "media/rtp_packet.hpp"
#include "media/telephone_event.hpp"

namespace tesk::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RtpPacket, WritesTheFixedHeaderInNetworkOrder) {
  Bytes out;
  const std::uint8_t payload[] = {0xAA, 0xBB};
  writeRtp({true, 101, 0xFFFE, 0x01020304, 0xDEADBEEF}, payload, out);
  EXPECT_EQ(out, (Bytes{0x80, 0xE5, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0xAA, 0xBB}));
  auto v = parseRtp(out);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header, (RtpHeader{true, 101, 0xFFFE, 0x01020304, 0xDEADBEEF}));
  EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), (Bytes{0xAA, 0xBB}));
}

TEST(RtpPacket, SkipsCsrcsExtensionAndPadding) {
  // V=2, P=1, X=1, CC=1; one CSRC; an extension of one word; payload 0x11 0x22; 2 bytes of padding.
  Bytes p = {0xB1, 0x08, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 9, 9, 9, 0xBE, 0xDE, 0, 1, 7, 7, 7, 7, 0x11, 0x22, 0, 2};
  auto v = parseRtp(p);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header.payloadType, 8);
  EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), (Bytes{0x11, 0x22}));
}

TEST(RtpPacket, RejectsMalformedPackets) {
  const Bytes cases[] = {
      {},
      {0x80, 0x08, 0, 1, 0, 0, 0, 2, 0, 0, 0},              // short header
      {0x40, 0x08, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3},           // version 1
      {0x82, 0x08, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 1, 1},  // CSRCs beyond the end
      {0x90, 0x08, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9},  // extension beyond the end
      {0x90, 0x08, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0},        // extension header cut
      {0xA0, 0x08, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 0},        // padding count 0
      {0xA0, 0x08, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 40},       // padding longer than the packet
  };
  for (const auto& p : cases) EXPECT_FALSE(parseRtp(p)) << p.size();
}

TEST(Rtcp, SenderReportWithCnameAndByeRoundTrips) {
  RtcpReport r;
  r.ssrc = 0x01020304;
  r.sender = SenderInfo{0xE1234567'89ABCDEFULL, 160000, 1000, 160000};
  r.blocks.push_back({0xAABBCCDD, 25, -3, 0x0001FFFF, 80, 0x45678ABC, 65536});
  auto wire = buildRtcp(r, "abc", true);
  ASSERT_EQ(wire.size() % 4, 0u);
  // SR header: V=2, RC=1, PT=200, length 12 words.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0x81, 200, 0, 12}));
  // SDES: one chunk, CNAME "abc", end marker, padded to a word: 3 words after the header.
  EXPECT_EQ(Bytes(wire.begin() + 52, wire.begin() + 68),
            (Bytes{0x81, 202, 0, 3, 1, 2, 3, 4, 1, 3, 'a', 'b', 'c', 0, 0, 0}));
  EXPECT_EQ(Bytes(wire.end() - 8, wire.end()), (Bytes{0x81, 203, 0, 1, 1, 2, 3, 4}));
  auto parsed = parseRtcp(wire);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->reports.size(), 1u);
  EXPECT_EQ(parsed->reports[0], r);
  EXPECT_TRUE(parsed->bye);
}

TEST(Rtcp, ReceiverReportAndCnamePadding) {
  for (std::string cname : {"", "a", "ab", "abcd", "abcdefghij"}) {
    RtcpReport r;
    r.ssrc = 7;
    auto wire = buildRtcp(r, cname);
    EXPECT_EQ(wire.size() % 4, 0u) << cname;
    EXPECT_EQ(wire[1], 201);
    auto parsed = parseRtcp(wire);
    ASSERT_TRUE(parsed) << cname;
    EXPECT_EQ(parsed->reports.at(0), r);
    EXPECT_FALSE(parsed->bye);
  }
}

TEST(Rtcp, RejectsMalformedCompounds) {
  RtcpReport r;
  r.ssrc = 7;
  r.blocks.resize(1);
  auto good = buildRtcp(r, "x");
  auto cut = Bytes(good.begin(), good.end() - 4);
  auto longer = good;
  longer[3] = 200;  // length beyond the packet
  auto fewer = good;
  fewer[0] = 0x83;  // claims three blocks
  auto v1 = good;
  v1[0] = 0x41;
  for (const auto& p : {Bytes{}, Bytes{0x80, 201}, cut, longer, fewer, v1}) EXPECT_FALSE(parseRtcp(p)) << p.size();
}

TEST(ReceptionStats, CountsAcrossTheSequenceWrapAndLoss) {
  using namespace std::chrono_literals;
  ReceptionStats s(8000);
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_FALSE(s.nextBlock(t0));
  std::uint32_t ts = 1000;
  int i = 0;
  for (std::uint16_t seq : {65533, 65534, 0, 1, 3}) {  // 65535 and 2 are missing
    s.onPacket(0x1234, seq, ts + 160u * static_cast<std::uint32_t>(static_cast<std::uint16_t>(seq - 65533)),
               t0 + 20ms * i++);
  }
  EXPECT_EQ(s.extendedHighest(), 65536u + 3);
  EXPECT_EQ(s.cumulativeLost(), 2);
  auto b = s.nextBlock(t0 + 1s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ssrc, 0x1234u);
  EXPECT_EQ(b->highestSequence, 65539u);
  EXPECT_EQ(b->cumulativeLost, 2);
  EXPECT_EQ(b->fractionLost, 2 * 256 / 7);

  // A late packet from before the wrap is counted but does not move the highest number.
  s.onPacket(0x1234, 65535, ts + 320, t0 + 200ms);
  EXPECT_EQ(s.extendedHighest(), 65539u);
  EXPECT_EQ(s.cumulativeLost(), 1);
  auto next = s.nextBlock(t0 + 2s);
  EXPECT_EQ(next->fractionLost, 0);  // nothing new was expected, one more arrived

  // A new source starts over.
  s.onPacket(0x9999, 10, 0, t0 + 3s);
  EXPECT_EQ(s.extendedHighest(), 10u);
  EXPECT_EQ(s.cumulativeLost(), 0);
}

TEST(ReceptionStats, JitterFollowsUnevenArrivalsAndDelayCountsFromTheLastSenderReport) {
  using namespace std::chrono_literals;
  ReceptionStats s(8000);
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // Steady 20 ms packets: no jitter.
  for (int i = 0; i < 10; ++i) s.onPacket(1, static_cast<std::uint16_t>(i), 160u * i, t0 + 20ms * i);
  EXPECT_EQ(s.jitter(), 0.0);
  // One packet 10 ms late (80 units): jitter moves 1/16 of the way.
  s.onPacket(1, 10, 1600, t0 + 210ms);
  EXPECT_DOUBLE_EQ(s.jitter(), 80.0 / 16);
  // Timestamps that wrap at 2^32 do not look like a huge transit jump.
  ReceptionStats w(8000);
  w.onPacket(2, 0, 0xFFFFFF60u, t0);
  w.onPacket(2, 1, 0x00000000u, t0 + 20ms);
  EXPECT_EQ(w.jitter(), 0.0);

  s.onSenderReport(0x0000123456780000ULL, t0 + 1s);
  auto b = s.nextBlock(t0 + 1500ms);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->lastSr, 0x12345678u);
  EXPECT_EQ(b->delaySinceLastSr, 32768u);  // half a second in 1/65536 s
}

TEST(TelephoneEvent, DigitsMapToEventCodes) {
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'*', 10}, {'#', 11}, {'A', 12}, {'d', 15}};
  for (auto [digit, code] : cases) EXPECT_EQ(dtmfEvent(digit), code) << digit;
  for (char bad : {'E', 'e', ' ', 'x', '\0', '+'}) EXPECT_FALSE(dtmfEvent(bad)) << bad;
  EXPECT_EQ(telephoneEventPayload(11, true, 10, 1280), (std::array<std::uint8_t, 4>{11, 0x8A, 0x05, 0x00}));
  EXPECT_EQ(telephoneEventPayload(5, false, 0x7F, 160), (std::array<std::uint8_t, 4>{5, 0x3F, 0x00, 0xA0}));
}

TEST(TelephoneEvent, OneKeyIsUpdatesThenThreeEndPackets) {
  auto p = telephoneEventPackets(1280, 160);
  std::vector<EventPacket> want;
  for (std::uint16_t d = 160; d < 1280; d += 160) want.push_back({d, false, d == 160});
  for (int i = 0; i < 3; ++i) want.push_back({1280, true, false});
  EXPECT_EQ(p, want);
  // A tone shorter than one step is only its end packets, the first carrying the marker.
  EXPECT_EQ(telephoneEventPackets(100, 160),
            (std::vector<EventPacket>{{100, true, true}, {100, true, false}, {100, true, false}}));
  EXPECT_TRUE(telephoneEventPackets(1280, 0).empty());
}

}  // namespace
}  // namespace tesk::media
