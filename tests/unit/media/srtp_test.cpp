/*
 * Checks SrtpContext against a libsrtp2 session built directly, as the far end would build one.
 * Packets protected on one side must unprotect on the other, in both directions and for both
 * suites. The inbound context must refuse altered, wrongly keyed, short, replayed and unprotected
 * packets. PeerSession stands in for the far end, and rtpPacket and rtcpPacket make the plain
 * packets that each round trip must restore byte for byte.
 */
#include "media/srtp.hpp"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <vector>

#include "media/rtcp.hpp"
#include "media/rtp_packet.hpp"

namespace tesk::media {
namespace {

// A libsrtp2 session set up directly, independent of SrtpContext, as the far end would.
class PeerSession {
 public:
  PeerSession(bool outbound, CryptoSuite suite, const KeyMaterial& key) {
    EXPECT_FALSE(initSrtp());
    srtp_policy_t p{};
    // Only the RTP policy follows the suite; RTCP below gets the 80-bit tag either way, which the
    // size check of the SRTCP packet relies on.
    if (suite == CryptoSuite::AesCm128HmacSha1_32) {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    }
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
    // An outbound session takes any SSRC it sends and an inbound one any SSRC it receives, so one
    // session serves the single stream 0xCAFEBABE.
    p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    std::vector<unsigned char> raw(key.bytes().begin(), key.bytes().end());
    // p.key points into raw, which lives until the constructor returns, after srtp_create has used
    // it.
    p.key = raw.data();
    // A 128-packet replay window; the replay case in the second test depends on it.
    p.window_size = 128;
    EXPECT_EQ(srtp_create(&s_, &p), srtp_err_status_ok);
  }
  ~PeerSession() { srtp_dealloc(s_); }
  srtp_err_status_t protect(std::vector<std::uint8_t>& b, bool rtcp) {
    int len = static_cast<int>(b.size());
    // Protecting appends the tag, and for RTCP the index too, after the packet, so the buffer
    // needs room first; len then gives the size to shrink back to.
    b.resize(b.size() + SRTP_MAX_TRAILER_LEN + 4);
    auto st = rtcp ? srtp_protect_rtcp(s_, b.data(), &len) : srtp_protect(s_, b.data(), &len);
    b.resize(static_cast<std::size_t>(len));
    return st;
  }
  srtp_err_status_t unprotect(std::vector<std::uint8_t>& b, bool rtcp) {
    int len = static_cast<int>(b.size());
    auto st = rtcp ? srtp_unprotect_rtcp(s_, b.data(), &len) : srtp_unprotect(s_, b.data(), &len);
    // On failure the buffer keeps its size, so a rejected packet is left as it came.
    if (st == srtp_err_status_ok) b.resize(static_cast<std::size_t>(len));
    return st;
  }

 private:
  srtp_t s_ = nullptr;
};

std::vector<std::uint8_t> rtpPacket(std::uint16_t seq) {
  std::vector<std::uint8_t> payload(160);
  // The payload varies with seq, so no two packets match; seq 1 gives bytes 1, 8, 15 and so on.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + seq);
  std::vector<std::uint8_t> out;
  writeRtp({false, 8, seq, 1000u + seq * 160u, 0xCAFEBABE}, payload, out);
  return out;
}

std::vector<std::uint8_t> rtcpPacket() {
  RtcpReport r;
  r.ssrc = 0xCAFEBABE;
  r.sender = SenderInfo{0x1122334455667788ULL, 42, 10, 1600};
  return buildRtcp(r, "tesk");
}

struct Suite {
  CryptoSuite suite;
  // The bytes protectRtp adds: 10 for the 80-bit tag, 4 for the 32-bit one.
  std::size_t rtpTag;
};

TEST(Srtp, InteroperatesWithAnIndependentSessionBothWays) {
  for (auto [suite, tag] : {Suite{CryptoSuite::AesCm128HmacSha1_80, 10}, Suite{CryptoSuite::AesCm128HmacSha1_32, 4}}) {
    SCOPED_TRACE(static_cast<int>(suite));
    auto ours = KeyMaterial::generate();
    auto theirs = KeyMaterial::generate();
    ASSERT_TRUE(ours.ok() && theirs.ok());
    auto out = SrtpContext::create(SrtpContext::Role::Outbound, suite, *ours);
    auto in = SrtpContext::create(SrtpContext::Role::Inbound, suite, *theirs);
    ASSERT_TRUE(out.ok() && in.ok()) << out.error().text() << in.error().text();
    PeerSession peerIn(false, suite, *ours);
    PeerSession peerOut(true, suite, *theirs);

    // From 65535 to 0 the rollover counter has to advance on both sides, or the key stream and the
    // tag would no longer match.
    for (std::uint16_t seq : {65534, 65535, 0, 1}) {  // across the sequence wrap
      auto plain = rtpPacket(seq);
      auto wire = plain;
      ASSERT_FALSE((*out)->protectRtp(wire));
      EXPECT_EQ(wire.size(), plain.size() + tag);
      EXPECT_NE(std::vector(wire.begin() + 12, wire.begin() + 172), std::vector(plain.begin() + 12, plain.end()));
      ASSERT_EQ(peerIn.unprotect(wire, false), srtp_err_status_ok);
      EXPECT_EQ(wire, plain);

      auto back = plain;
      ASSERT_EQ(peerOut.protect(back, false), srtp_err_status_ok);
      ASSERT_FALSE((*in)->unprotectRtp(back));
      EXPECT_EQ(back, plain);
    }

    auto report = rtcpPacket();
    auto wire = report;
    ASSERT_FALSE((*out)->protectRtcp(wire));
    EXPECT_EQ(wire.size(), report.size() + 4 + 10);  // SRTCP index and 80-bit tag with either suite
    ASSERT_EQ(peerIn.unprotect(wire, true), srtp_err_status_ok);
    EXPECT_EQ(wire, report);
    auto back = report;
    ASSERT_EQ(peerOut.protect(back, true), srtp_err_status_ok);
    ASSERT_FALSE((*in)->unprotectRtcp(back));
    EXPECT_EQ(back, report);
  }
}

TEST(Srtp, RejectsForgedReplayedAndWronglyKeyedPackets) {
  auto key = KeyMaterial::generate();
  auto other = KeyMaterial::generate();
  ASSERT_TRUE(key.ok() && other.ok());
  auto suite = CryptoSuite::AesCm128HmacSha1_80;
  PeerSession sender(true, suite, *key);
  auto in = SrtpContext::create(SrtpContext::Role::Inbound, suite, *key);
  auto wrong = SrtpContext::create(SrtpContext::Role::Inbound, suite, *other);
  ASSERT_TRUE(in.ok() && wrong.ok());

  auto wire = rtpPacket(7);
  ASSERT_EQ(sender.protect(wire, false), srtp_err_status_ok);

  auto forged = wire;
  // Byte 20 lies inside the encrypted payload, so only the authentication tag can catch the flip.
  forged[20] ^= 0x01;
  EXPECT_TRUE((*in)->unprotectRtp(forged));
  auto wrongKey = wire;
  EXPECT_TRUE((*wrong)->unprotectRtp(wrongKey));
  // 14 bytes cannot hold the 12-byte header and the 10-byte tag.
  auto truncated = std::vector(wire.begin(), wire.begin() + 14);
  EXPECT_TRUE((*in)->unprotectRtp(truncated));

  // The altered and short packets were refused, so this is the packet's first acceptance; the same
  // packet again falls in the replay window.
  auto first = wire;
  EXPECT_FALSE((*in)->unprotectRtp(first));
  auto replay = wire;
  EXPECT_TRUE((*in)->unprotectRtp(replay));

  auto plainRtcp = rtcpPacket();
  // A plain report has no SRTCP index or tag, so it must fail.
  EXPECT_TRUE((*in)->unprotectRtcp(plainRtcp));
}

}  // namespace
}  // namespace tesk::media
