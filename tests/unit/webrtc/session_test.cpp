/*
 * Runs two WebRtcSession objects against each other on the loopback address: offer, answer,
 * connection, audio frames in both directions, telephone events, a hold re-offer, a tampered
 * fingerprint, a peer that vanishes, and media requested before any negotiation. Call opens both
 * sessions and drives the offer from caller to callee and the answer back, while carry pumps
 * frames from one session on a thread until the other reads one.
 */
#include "media/webrtc/session.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tesk::media::webrtc {
namespace {

using namespace std::chrono_literals;

WebRtcOptions loopbackOptions() {
  WebRtcOptions o;
  o.localAddresses = {"127.0.0.1"};
  o.connectTimeout = 10s;
  return o;
}

// On failure it records a test failure and gives null.
std::unique_ptr<WebRtcSession> openSession(WebRtcOptions o = loopbackOptions()) {
  auto s = WebRtcSession::open(std::move(o));
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// Writes frames from `from` until `to` reads one; gives the payload read.
std::vector<std::uint8_t> carry(WebRtcSession& from, WebRtcSession& to, std::uint8_t fill) {
  auto writer = from.audioWriter();
  auto reader = to.audioReader();
  EXPECT_TRUE(writer && reader);
  if (!writer || !reader) return {};
  // 160 bytes are 20 ms of 8 kHz G.711 at one byte a sample.
  std::vector<std::uint8_t> frame(160, fill);
  // One five-second context bounds both the writing thread and the read.
  auto ctx = Context::background().withTimeout(5s);
  // The jthread is declared after frame, writer and ctx, so its destructor stops and joins it
  // before those it reads by reference are gone.
  std::jthread pump([&](std::stop_token stop) {
    while (!stop.stop_requested() && !ctx.done()) {
      (*writer)->write(frame);
      std::this_thread::sleep_for(20ms);
    }
  });
  // The buffer is larger than a frame and is shrunk to the bytes actually read.
  std::vector<std::uint8_t> got(512);
  auto n = (*reader)->read(ctx, got);
  EXPECT_TRUE(n) << n.error().text();
  got.resize(n ? *n : 0);
  return got;
}

struct Call {
  std::unique_ptr<WebRtcSession> caller = openSession(), callee = openSession();
  std::string offer, answer;

  // Offer from caller, answer from callee; `tamper` may change the answer on its way.
  Error connect(const std::function<std::string(std::string)>& tamper = nullptr) {
    auto o = caller->createOffer();
    if (!o) return o.error();
    offer = *o;
    auto a = callee->answerOffer(offer);
    if (!a) return a.error();
    // Only the caller sees the tampered answer; the callee keeps the one it wrote.
    answer = tamper ? tamper(*a) : *a;
    return caller->acceptAnswer(answer);
  }
};

TEST(WebRtcSession, CallConnectsAndCarriesAudioBothWays) {
  Call c;
  ASSERT_FALSE(c.connect());
  auto ctx = Context::background().withTimeout(10s);
  ASSERT_FALSE(c.caller->waitConnected(ctx));
  ASSERT_FALSE(c.callee->waitConnected(ctx));

  EXPECT_EQ(carry(*c.caller, *c.callee, 0x11), std::vector<std::uint8_t>(160, 0x11));
  EXPECT_EQ(carry(*c.callee, *c.caller, 0x22), std::vector<std::uint8_t>(160, 0x22));

  auto reader = c.callee->audioReader();
  ASSERT_TRUE(reader);
  // With default options the call runs on PCMA.
  EXPECT_EQ((*reader)->codec().name, "PCMA");
  // The header of the packet just read, then of the next one.
  auto first = c.callee->lastReadHeader();
  carry(*c.caller, *c.callee, 0x33);
  auto second = c.callee->lastReadHeader();
  EXPECT_NE(first.sequence, second.sequence);
  EXPECT_NE(first.timestamp, second.timestamp);

  auto dtmf = c.caller->telephoneEventWriter();
  ASSERT_TRUE(dtmf) << dtmf.error().text();
  EXPECT_FALSE((*dtmf)->writeDigit('5'));

  auto t = c.caller->timeline();
  // The remote description has to be recorded no later than the connection.
  ASSERT_TRUE(t.remoteDescription && t.connected && t.firstPacket);
  EXPECT_LE(*t.remoteDescription, *t.connected);

  EXPECT_FALSE(c.caller->close());
  std::vector<std::uint8_t> buf(10);
  // After close, reading fails with an end-of-media error.
  auto after = (*c.caller->audioReader())->read(buf);
  ASSERT_FALSE(after);
  EXPECT_TRUE(isEndOfMedia(after.error()));
}

TEST(WebRtcSession, DescriptionsCarryTheWebRtcTransport) {
  Call c;
  ASSERT_FALSE(c.connect());
  for (const auto* line : {"UDP/TLS/RTP/SAVPF", "a=ice-ufrag:", "a=ice-pwd:", "a=candidate:", "a=fingerprint:sha-256 ",
                           "a=rtcp-mux", "a=mid:0", "a=group:BUNDLE 0", "a=end-of-candidates"}) {
    EXPECT_NE(c.offer.find(line), std::string::npos) << line;
    EXPECT_NE(c.answer.find(line), std::string::npos) << line;
  }
  EXPECT_NE(c.offer.find("a=setup:actpass"), std::string::npos);
  EXPECT_NE(c.answer.find("a=setup:active"), std::string::npos);
  EXPECT_NE(c.offer.find(" 127.0.0.1 "), std::string::npos) << "host candidate on the given address";
}

TEST(WebRtcSession, CertificateNotMatchingTheAnswerEndsTheMedia) {
  Call c;
  ASSERT_FALSE(c.connect([](std::string answer) {
    // 22 is the length of "a=fingerprint:sha-256 ", so at is the first hex digit, which is swapped
    // between A and B.
    auto at = answer.find("a=fingerprint:sha-256 ") + 22;
    answer[at] = answer[at] == 'A' ? 'B' : 'A';
    return answer;
  }));
  auto ctx = Context::background().withTimeout(10s);
  auto e = c.caller->waitConnected(ctx);
  // The caller checks the callee's certificate against the altered answer and reports the mismatch
  // itself.
  EXPECT_EQ(e.text(), kFingerprintMismatch);
  // The callee learns of it from the alert.
  EXPECT_TRUE(c.callee->waitConnected(ctx));
  std::vector<std::uint8_t> buf(10);
  // Once the handshake has failed, reads and writes report the same mismatch.
  auto read = (*c.caller->audioReader())->read(buf);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), kFingerprintMismatch);
  EXPECT_EQ((*c.caller->audioWriter())->write(buf).text(), kFingerprintMismatch);
}

TEST(WebRtcSession, HoldReOfferKeepsTheConnection) {
  Call c;
  ASSERT_FALSE(c.connect());
  auto ctx = Context::background().withTimeout(10s);
  ASSERT_FALSE(c.caller->waitConnected(ctx));
  // A sendonly re-offer is answered recvonly while the DTLS roles stay, and audio still flows from
  // caller to callee.
  auto reoffer = c.caller->createOffer(Direction::SendOnly);
  ASSERT_TRUE(reoffer);
  auto reanswer = c.callee->answerOffer(*reoffer);
  ASSERT_TRUE(reanswer) << reanswer.error().text();
  EXPECT_NE(reanswer->find("a=recvonly"), std::string::npos);
  EXPECT_NE(reanswer->find("a=setup:active"), std::string::npos) << "the DTLS roles stay";
  ASSERT_FALSE(c.caller->acceptAnswer(*reanswer));
  EXPECT_EQ(c.callee->agreed()->direction, Direction::RecvOnly);
  EXPECT_EQ(carry(*c.caller, *c.callee, 0x44), std::vector<std::uint8_t>(160, 0x44));
}

TEST(WebRtcSession, NoConnectivityFailsInTime) {
  auto o = loopbackOptions();
  // The session's own 300 ms limit must end the attempt long before the ten-second context, so the
  // error must not come from the context.
  o.connectTimeout = 300ms;
  auto caller = openSession(o);
  auto callee = openSession(o);
  auto offer = caller->createOffer();
  ASSERT_TRUE(offer);
  auto answer = callee->answerOffer(*offer);
  ASSERT_TRUE(answer);
  callee->close();  // the peer goes away before it can answer a single check
  ASSERT_FALSE(caller->acceptAnswer(*answer));
  auto e = caller->waitConnected(Context::background().withTimeout(10s));
  EXPECT_TRUE(e);
  EXPECT_FALSE(e.contains("context")) << e.text();
}

TEST(WebRtcSession, MediaBeforeNegotiationIsRefused) {
  auto s = openSession();
  EXPECT_FALSE(s->audioReader());
  EXPECT_FALSE(s->audioWriter());
  EXPECT_FALSE(s->telephoneEventWriter());
  // A plain RTP/AVP offer is refused.
  EXPECT_TRUE(s->answerOffer("v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n").error());
}

}  // namespace
}  // namespace tesk::media::webrtc
