/*
 * Tests the SDP offer/answer negotiator, covering answers to far-end offers, our own offers,
 * acceptance of far-end answers, SDES keys for SRTP, re-offers and hold. Small helpers build
 * far-end SDP text and the local media settings. Each test feeds that text to answerOffer or
 * checkOffer, or calls createOffer and then acceptAnswer, and inspects the returned SDP text and
 * negotiated media. An OfferAnswer object keeps state between calls: the agreed media, the session
 * version, the pending offer and the hold wish. Many tests therefore rely on the order of their
 * calls.
 */
#include "media/offer_answer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tesk::media {
namespace {

// Two different base64 key strings for a=crypto inline: parameters. The far end's answers use
// kKeyB, so tests can tell the remote key apart from keys this side generates.
constexpr const char* kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
constexpr const char* kKeyB = "HRwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgEA";

// An offer from the far end: the m= line's tail and the lines that follow it.
std::string peerSdp(const std::string& mline, const std::string& after = "",
                    const std::string& conn = "c=IN IP4 203.0.113.5\r\n", const std::string& sessionAttrs = "") {
  // The connection line goes before t= and the session attributes, so passing an empty conn drops
  // c= entirely. For example, peerSdp("5000 RTP/AVP 8") ends in "m=audio 5000 RTP/AVP 8\r\n" with
  // nothing after it.
  return "v=0\r\no=peer 42 7 IN IP4 203.0.113.5\r\ns=-\r\n" + conn + "t=0 0\r\n" + sessionAttrs + "m=audio " + mline +
         "\r\n" + after;
}

LocalMedia local(std::vector<Codec> codecs = defaultCodecs(), bool srtp = false) {
  return {std::move(codecs), srtp, "192.0.2.10", 30000};
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that return
// void. Callers use it where the SDP holds a single audio section.
sdp::Media onlyAudio(const std::string& text) {
  auto s = sdp::parse(text);
  EXPECT_TRUE(s.ok()) << text;
  EXPECT_FALSE(s->media.empty());
  return s->media.front();
}

TEST(OfferAnswer, AnswerPicksTheCodecAndTelephoneEvent) {
  // Each case gives the local codec list, the far-end offer, the expected answer m= line, and the
  // codec name, payload type and telephone-event type that should be chosen. In the first case the
  // defaults list PCMA first, so an offer of "0 8 101" is answered with "8 101".
  const struct {
    const char* name;
    std::vector<Codec> local;
    std::string offer;
    std::string mline;  // expected answer m= line
    std::string codec;
    std::uint8_t pt;
    std::optional<std::uint8_t> te;
  } cases[] = {
      {"our order wins over the offer's", defaultCodecs(),
       peerSdp("5000 RTP/AVP 0 8 101", "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"),
       "m=audio 30000 RTP/AVP 8 101", "PCMA", 8, 101},
      {"static types need no rtpmap", defaultCodecs(), peerSdp("5000 RTP/AVP 0"), "m=audio 30000 RTP/AVP 0", "PCMU",
       0, std::nullopt},
      {"unknown codecs are passed over", defaultCodecs(), peerSdp("5000 RTP/AVP 18 0", "a=rtpmap:18 G729/8000\r\n"),
       "m=audio 30000 RTP/AVP 0", "PCMU", 0, std::nullopt},
      {"dynamic type and letter case of the offer", defaultCodecs(),
       peerSdp("5000 RTP/AVP 96 97", "a=rtpmap:96 opus/48000/2\r\na=rtpmap:97 pcma/8000\r\n"),
       "m=audio 30000 RTP/AVP 97", "PCMA", 97, std::nullopt},
      {"the offer's event payload type", defaultCodecs(),
       peerSdp("5000 RTP/AVP 0 96", "a=rtpmap:96 telephone-event/8000\r\n"), "m=audio 30000 RTP/AVP 0 96", "PCMU", 0,
       96},
      {"events at another rate do not fit", defaultCodecs(),
       peerSdp("5000 RTP/AVP 8 101", "a=rtpmap:101 telephone-event/48000\r\n"), "m=audio 30000 RTP/AVP 8", "PCMA", 8,
       std::nullopt},
      {"a local list preferring PCMU", {pcmu(), telephoneEvent()},
       peerSdp("5000 RTP/AVP 8 0 101", "a=rtpmap:101 telephone-event/8000\r\n"), "m=audio 30000 RTP/AVP 0 101", "PCMU",
       0, 101},
      {"no events when the local list has none", {pcma()},
       peerSdp("5000 RTP/AVP 8 101", "a=rtpmap:101 telephone-event/8000\r\n"), "m=audio 30000 RTP/AVP 8", "PCMA", 8,
       std::nullopt},
  };
  // Each case gets a fresh OfferAnswer, so no agreement from an earlier case can steer the codec
  // choice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferAnswer oa(local(c.local));
    auto a = oa.answerOffer(c.offer);
    ASSERT_TRUE(a.ok()) << a.error().text();
    // The search appends CRLF so the whole m= line must match. Without it, "RTP/AVP 0" would also
    // match an answer carrying "RTP/AVP 0 101".
    EXPECT_NE(a->sdp.find(c.mline + "\r\n"), std::string::npos) << a->sdp;
    EXPECT_EQ(a->media.audio.name, c.codec);
    EXPECT_EQ(a->media.audio.payloadType, c.pt);
    EXPECT_EQ(a->media.telephoneEvent, c.te);
    EXPECT_EQ(a->media.remoteAddress, "203.0.113.5");
    EXPECT_EQ(a->media.remoteRtpPort, 5000);
    // With no a=rtcp attribute, the RTCP port is the RTP port plus one: 5000 gives 5001.
    EXPECT_EQ(a->media.remoteRtcpPort, 5001);
    EXPECT_FALSE(a->media.srtp());
    if (c.te) {
      // The answer writes its own event range 0-16, even when the offer carried 0-15 as in the
      // first case.
      EXPECT_NE(a->sdp.find("a=fmtp:" + std::to_string(*c.te) + " 0-16\r\n"), std::string::npos);
    }
    // Packet time and the local connection address appear in every answer, whatever was offered.
    EXPECT_NE(a->sdp.find("a=ptime:20\r\n"), std::string::npos);
    EXPECT_NE(a->sdp.find("c=IN IP4 192.0.2.10\r\n"), std::string::npos);
  }
}

// An offer's sendonly becomes recvonly in the answer and recvonly becomes sendonly. A
// session-level attribute applies only when the media section has none of its own.
TEST(OfferAnswer, AnswerMirrorsTheOfferedDirection) {
  const struct {
    std::string sessionAttr, mediaAttr;
    Direction answer;
  } cases[] = {
      {"", "", Direction::SendRecv},
      {"", "a=sendrecv\r\n", Direction::SendRecv},
      {"", "a=sendonly\r\n", Direction::RecvOnly},
      {"", "a=recvonly\r\n", Direction::SendOnly},
      {"", "a=inactive\r\n", Direction::Inactive},
      {"a=sendonly\r\n", "", Direction::RecvOnly},
      {"a=sendonly\r\n", "a=sendrecv\r\n", Direction::SendRecv},  // the media level wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sessionAttr + "|" + c.mediaAttr);
    OfferAnswer oa(local());
    auto a = oa.answerOffer(peerSdp("5000 RTP/AVP 8", c.mediaAttr, "c=IN IP4 203.0.113.5\r\n", c.sessionAttr));
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(a->media.direction, c.answer);
    // The direction must show up as an attribute in the answer text as well as in the negotiated
    // media.
    EXPECT_TRUE(onlyAudio(a->sdp).has(std::string(directionName(c.answer))));
  }
}

TEST(OfferAnswer, AnswerRefusesWhatItCannotAccept) {
  // Keys are attached in the feedback-profile case to show that SAVPF is refused even when usable
  // crypto is present.
  const std::string crypto80 = std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") + kKeyA + "\r\n";
  const struct {
    const char* name;
    bool srtp;
    std::string offer;
    const char* error;
  } cases[] = {
      {"no common codec", false, peerSdp("5000 RTP/AVP 18 9"), "no acceptable codec"},
      {"rtpmap-less dynamic type", false, peerSdp("5000 RTP/AVP 96"), "no acceptable codec"},
      {"video only", false,
       "v=0\r\no=p 1 1 IN IP4 203.0.113.5\r\ns=-\r\nc=IN IP4 203.0.113.5\r\nt=0 0\r\nm=video 5000 RTP/AVP 31\r\n",
       "no audio stream"},
      {"audio refused by port 0", false, peerSdp("0 RTP/AVP 8"), "no audio stream"},
      {"WebRTC profile", false, peerSdp("9 UDP/TLS/RTP/SAVPF 8"), "unsupported media protocol"},
      {"feedback profile", false, peerSdp("5000 RTP/SAVPF 8", crypto80), "unsupported media protocol"},
      {"no connection line", false, peerSdp("5000 RTP/AVP 8", "", ""), "no connection address"},
      {"host name as address", false, peerSdp("5000 RTP/AVP 8", "", "c=IN IP4 pbx.example.com\r\n"),
       "unusable connection address"},
      {"secure profile without crypto", false, peerSdp("5000 RTP/SAVP 8"), "no usable crypto"},
      {"only unknown suites", false,
       peerSdp("5000 RTP/SAVP 8", std::string("a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:") + kKeyA + "\r\n"),
       "no usable crypto"},
      {"SRTP required, plain offer", true, peerSdp("5000 RTP/AVP 8 0"), "no usable crypto"},
      {"not SDP at all", false, "INVITE sip:x SIP/2.0\r\n", "sdp:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferAnswer oa(local(defaultCodecs(), c.srtp));
    auto a = oa.answerOffer(c.offer);
    // Every case must fail, and the error text only has to contain the listed fragment. Parser
    // errors carry the "sdp:" prefix.
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().contains(c.error)) << a.error().text();
    // A refused offer leaves no agreed media behind.
    EXPECT_FALSE(oa.agreed());
    // checkOffer on a fresh object must return the same error value as answerOffer, so the check
    // refuses exactly what the answer refuses.
    EXPECT_EQ(OfferAnswer(local(defaultCodecs(), c.srtp)).checkOffer(c.offer), a.error())
        << "the check refuses it alike";
  }
}

TEST(OfferAnswer, CheckPassesWhatTheAnswerAccepts) {
  const std::string crypto80 = std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") + kKeyA + "\r\n";
  const struct {
    const char* name;
    bool srtp;
    std::string offer;
  } cases[] = {
      {"plain", false, peerSdp("5000 RTP/AVP 0 8")},
      {"SDES offer to a plain side", false, peerSdp("5000 RTP/SAVP 8", crypto80)},
      {"SDES offer to an SDES side", true, peerSdp("5000 RTP/SAVP 8", crypto80)},
      {"keys on a plain profile to an SDES side", true, peerSdp("5000 RTP/AVP 8", crypto80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferAnswer oa(local(defaultCodecs(), c.srtp));
    // A false result from checkOffer means the offer passed.
    EXPECT_FALSE(oa.checkOffer(c.offer));
    // checkOffer only inspects the offer; answerOffer on the same object afterwards must still
    // succeed.
    EXPECT_FALSE(oa.agreed()) << "the check keeps nothing";
    auto a = oa.answerOffer(c.offer);
    EXPECT_TRUE(a.ok()) << a.error().text();
  }
}

TEST(OfferAnswer, AnswerKeepsEveryMediaLineInOrder) {
  // The video line and the first audio line, whose codec 18 this side lacks, cannot be taken. Only
  // the third line, an audio line with PCMU, can.
  std::string offer =
      "v=0\r\no=p 1 1 IN IP4 203.0.113.5\r\ns=-\r\nc=IN IP4 203.0.113.5\r\nt=0 0\r\n"
      "m=video 6000 RTP/AVP 31\r\nm=audio 5000 RTP/AVP 18\r\nm=audio 5002 RTP/AVP 0\r\n";
  OfferAnswer oa(local());
  auto a = oa.answerOffer(offer);
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto s = sdp::parse(a->sdp);
  ASSERT_TRUE(s.ok());
  // The answer keeps one m= line per offered line, in the offered order. Lines it declines carry
  // port 0.
  ASSERT_EQ(s->media.size(), 3u);
  EXPECT_EQ(s->media[0].type, "video");
  EXPECT_EQ(s->media[0].port, 0);
  EXPECT_EQ(s->media[1].port, 0);
  EXPECT_EQ(s->media[2].port, 30000);
  // The remote port comes from the audio line that was accepted, 5002, not from the first audio
  // line.
  EXPECT_EQ(a->media.remoteRtpPort, 5002);
}

TEST(OfferAnswer, OldStyleHoldAddressStopsSending) {
  OfferAnswer oa(local());
  auto a = oa.answerOffer(peerSdp("5000 RTP/AVP 8", "", "c=IN IP4 0.0.0.0\r\n"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->media.direction, Direction::RecvOnly);
}

TEST(OfferAnswer, RtcpAttributeGivesThePeersRtcpAddress) {
  OfferAnswer oa(local());
  // The a=rtcp attribute overrides both the default port (RTP plus one) and the default address
  // (the c= address).
  auto a = oa.answerOffer(peerSdp("5000 RTP/AVP 8", "a=rtcp:6001 IN IP4 203.0.113.9\r\n"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->media.remoteRtcpPort, 6001);
  EXPECT_EQ(a->media.remoteRtcpAddress, "203.0.113.9");
}

TEST(OfferAnswer, OfferListsTheCodecsAndAnnouncesTheAddress) {
  OfferAnswer oa(local());
  auto offer = oa.createOffer(Direction::SendRecv);
  ASSERT_TRUE(offer.ok());
  // The session id and version are generated, so the test reads them back from the parsed offer
  // before comparing the full text.
  auto s = sdp::parse(*offer);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*offer,
            "v=0\r\no=- " + s->origin.sessionId + " " + std::to_string(s->origin.sessionVersion) +
                " IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
                "m=audio 30000 RTP/AVP 8 0 101\r\n"
                "a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                "a=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\n");

  // An IPv6 local address switches the connection line to IN IP6.
  OfferAnswer v6({defaultCodecs(), false, "2001:db8::10", 30002});
  auto offer6 = v6.createOffer(Direction::SendOnly);
  ASSERT_TRUE(offer6.ok());
  EXPECT_NE(offer6->find("c=IN IP6 2001:db8::10\r\n"), std::string::npos);
  EXPECT_NE(offer6->find("a=sendonly\r\n"), std::string::npos);
}

TEST(OfferAnswer, EveryNewDescriptionCarriesTheNextVersion) {
  OfferAnswer oa(local());
  // The lambda dereferences the parse result without checking it, so it assumes valid SDP.
  auto version = [](const std::string& text) { return sdp::parse(text)->origin; };
  auto first = oa.createOffer(Direction::SendRecv);
  ASSERT_TRUE(first.ok());
  auto o1 = version(*first);
  // acceptAnswer does not raise the version. Only the two createOffer calls and answerOffer each
  // raise it by one, so the hold offer is o1 + 1 and the answer is o1 + 2.
  ASSERT_TRUE(oa.acceptAnswer(peerSdp("5000 RTP/AVP 8")).ok());
  auto hold = oa.createOffer(Direction::SendOnly);
  auto o2 = version(*hold);
  auto answer = oa.answerOffer(peerSdp("5000 RTP/AVP 8"));
  ASSERT_TRUE(answer.ok());
  auto o3 = version(answer->sdp);
  EXPECT_EQ(o2.sessionId, o1.sessionId);
  EXPECT_EQ(o3.sessionId, o1.sessionId);
  EXPECT_EQ(o2.sessionVersion, o1.sessionVersion + 1);
  EXPECT_EQ(o3.sessionVersion, o1.sessionVersion + 2);
  // The object reports the version of the last description it produced.
  EXPECT_EQ(oa.sessionVersion(), o3.sessionVersion);
}

TEST(OfferAnswer, AcceptsTheAnswerToItsOffer) {
  OfferAnswer oa(local());
  ASSERT_TRUE(oa.createOffer(Direction::SendRecv).ok());
  // The far end answers recvonly, so this side's negotiated direction is sendonly.
  auto n = oa.acceptAnswer(peerSdp("5000 RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000\r\na=recvonly\r\n"));
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(n->audio.name, "PCMU");
  EXPECT_EQ(n->telephoneEvent, 101);
  EXPECT_EQ(n->direction, Direction::SendOnly);
  EXPECT_EQ(n->remoteRtpPort, 5000);
  // A 183 and a 200 may carry the same answer.
  EXPECT_TRUE(oa.acceptAnswer(peerSdp("5000 RTP/AVP 0")).ok());
  // The second answer to the same offer replaces the first agreement. It carries no
  // telephone-event, so the agreed media drops it.
  EXPECT_FALSE(oa.agreed()->telephoneEvent);
}

TEST(OfferAnswer, RefusesUnusableAnswers) {
  // The table is not used in any case directly; each crypto line is written inline.
  const std::string crypto = std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") + kKeyA + "\r\n";
  const struct {
    const char* name;
    bool srtp;
    std::string answer;
    const char* error;
  } cases[] = {
      {"stream refused", false, peerSdp("0 RTP/AVP 8"), "refused"},
      {"codec never offered", false, peerSdp("5000 RTP/AVP 18"), "no acceptable codec"},
      {"no media", false, "v=0\r\no=p 1 1 IN IP4 203.0.113.5\r\ns=-\r\nt=0 0\r\n", "no media"},
      {"no crypto to an SRTP offer", true, peerSdp("5000 RTP/SAVP 8"), "no usable crypto"},
      {"tag that was not offered", true,
       peerSdp("5000 RTP/SAVP 8", std::string("a=crypto:9 AES_CM_128_HMAC_SHA1_80 inline:") + kKeyA + "\r\n"),
       "no usable crypto"},
      {"suite that does not match its tag", true,
       peerSdp("5000 RTP/SAVP 8", std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:") + kKeyA + "\r\n"),
       "no usable crypto"},
      {"garbage", false, "hello", "sdp:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferAnswer oa(local(defaultCodecs(), c.srtp));
    // Every case first sends an offer, so a failure is due to the answer itself and not to a
    // missing offer.
    ASSERT_TRUE(oa.createOffer(Direction::SendRecv).ok());
    auto n = oa.acceptAnswer(c.answer);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().contains(c.error)) << n.error().text();
  }
  OfferAnswer none(local());
  // An answer with no offer of ours pending is refused.
  EXPECT_FALSE(none.acceptAnswer(peerSdp("5000 RTP/AVP 8")).ok());
}

TEST(OfferAnswer, SrtpOfferCarriesTwoSuitesWithTheirOwnKeys) {
  OfferAnswer oa(local(defaultCodecs(), true));
  auto offer = oa.createOffer(Direction::SendRecv);
  ASSERT_TRUE(offer.ok());
  auto m = onlyAudio(*offer);
  EXPECT_EQ(m.proto, "RTP/SAVP");
  // Each crypto suite is offered on its own tag with its own generated key.
  auto lines = m.all("crypto");
  ASSERT_EQ(lines.size(), 2u);
  auto c1 = parseCrypto(lines[0]);
  auto c2 = parseCrypto(lines[1]);
  ASSERT_TRUE(c1.ok() && c2.ok());
  EXPECT_EQ(c1->tag, 1u);
  EXPECT_EQ(c1->suite, CryptoSuite::AesCm128HmacSha1_80);
  EXPECT_EQ(c2->tag, 2u);
  EXPECT_EQ(c2->suite, CryptoSuite::AesCm128HmacSha1_32);
  EXPECT_NE(c1->key, c2->key);

  // The answer picks the 32-bit tag; the re-offer keeps only that line and its key.
  auto n = oa.acceptAnswer(
      peerSdp("5000 RTP/SAVP 8", std::string("a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:") + kKeyB + "\r\n"));
  ASSERT_TRUE(n.ok()) << n.error().text();
  ASSERT_TRUE(n->srtp());
  // Choosing tag 2 makes this side's key the one it offered on that tag, while the remote key is
  // the one from the answer.
  EXPECT_EQ(n->localCrypto, *c2);
  EXPECT_EQ(n->remoteCrypto->key.base64(), kKeyB);
  auto reoffer = oa.createOffer(Direction::SendOnly);
  ASSERT_TRUE(reoffer.ok());
  // Once a suite is agreed, a re-offer repeats only that crypto line with the same key and lists
  // only the agreed codec.
  auto again = onlyAudio(*reoffer).all("crypto");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(*parseCrypto(again[0]), *c2);
  EXPECT_EQ(onlyAudio(*reoffer).formats, std::vector<std::string>{"8"});
}

TEST(OfferAnswer, SrtpAnswerTakesTheFirstUsableSuiteWithAFreshKey) {
  const struct {
    const char* name;
    bool required;
    std::string proto;
    std::string crypto;
    unsigned tag;
    CryptoSuite suite;
  } cases[] = {
      {"first usable line", true, "RTP/SAVP",
       std::string("a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:xyz\r\na=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:") +
           kKeyA + "\r\na=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB + "\r\n",
       2, CryptoSuite::AesCm128HmacSha1_32},
      {"secure offer while SRTP is optional", false, "RTP/SAVP",
       std::string("a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:") + kKeyA + "\r\n", 5,
       CryptoSuite::AesCm128HmacSha1_80},
      {"crypto in a plain profile when required", true, "RTP/AVP",
       std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") + kKeyA + "\r\n", 1,
       CryptoSuite::AesCm128HmacSha1_80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferAnswer oa(local(defaultCodecs(), c.required));
    auto a = oa.answerOffer(peerSdp("5000 " + c.proto + " 8", c.crypto));
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(a->media.srtp());
    auto m = onlyAudio(a->sdp);
    // The answer repeats the offer's transport profile, even RTP/AVP when keys are present and
    // SRTP is required.
    EXPECT_EQ(m.proto, c.proto);
    auto lines = m.all("crypto");
    ASSERT_EQ(lines.size(), 1u);
    auto mine = parseCrypto(lines[0]);
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(mine->tag, c.tag);
    EXPECT_EQ(mine->suite, c.suite);
    // The answer's key is freshly generated, not copied from the offer's line, but it is sent on
    // the offer's tag.
    EXPECT_NE(mine->key, a->media.remoteCrypto->key);
    EXPECT_EQ(*mine, *a->media.localCrypto);
    EXPECT_EQ(a->media.remoteCrypto->tag, c.tag);
  }
  // Plain offers with crypto lines stay plain when SRTP is not required.
  OfferAnswer plain(local());
  // When SRTP is optional, crypto lines on RTP/AVP are ignored and the answer stays plain with no
  // crypto line.
  auto a = plain.answerOffer(peerSdp("5000 RTP/AVP 8", std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") + kKeyA + "\r\n"));
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->media.srtp());
  EXPECT_FALSE(onlyAudio(a->sdp).has("crypto"));
}

TEST(OfferAnswer, ReOffersKeepTheCallsCodecWhileOfferedAndItsKey) {
  const std::string crypto80 = std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") + kKeyA + "\r\n";
  OfferAnswer oa(local(defaultCodecs(), true));
  // The offer is answered with PCMA because the default list prefers it, even though the offer
  // lists PCMU first.
  auto first = oa.answerOffer(peerSdp("5000 RTP/SAVP 0 8", crypto80));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->media.audio.name, "PCMA");
  // Hold from the far end, offering PCMU first: the call stays on PCMA and on our key.
  auto hold = oa.answerOffer(peerSdp("5000 RTP/SAVP 0 8", crypto80 + "a=sendonly\r\n"));
  ASSERT_TRUE(hold.ok());
  EXPECT_EQ(hold->media.audio.name, "PCMA");
  EXPECT_EQ(hold->media.direction, Direction::RecvOnly);
  // A re-offer that still carries the same crypto line keeps this side's key rather than
  // generating a new one.
  EXPECT_EQ(hold->media.localCrypto, first->media.localCrypto);
  // A re-offer without the call's codec moves the call to one it has (RFC 3264 8.3.2), on the same key.
  auto other = oa.answerOffer(peerSdp("5000 RTP/SAVP 0", crypto80));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->media.audio.name, "PCMU");
  EXPECT_EQ(onlyAudio(other->sdp).formats, std::vector<std::string>{"0"});
  EXPECT_EQ(other->media.localCrypto, first->media.localCrypto);
  // One without any codec in common cannot be taken; the call keeps what it has.
  EXPECT_FALSE(oa.answerOffer(peerSdp("5000 RTP/SAVP 9", crypto80 + "a=sendonly\r\n")).ok());
  EXPECT_EQ(oa.agreed()->audio.name, "PCMU");
  EXPECT_EQ(oa.agreed()->direction, Direction::SendRecv);
}

TEST(OfferAnswer, AnAnswerToOurReOfferInAnotherOfOurCodecsIsFollowed) {
  OfferAnswer oa(local());
  ASSERT_TRUE(oa.createOffer(Direction::SendRecv).ok());
  // Telephone-event stays agreed on 101 across the hold exchange below.
  ASSERT_TRUE(oa.acceptAnswer(peerSdp("5000 RTP/AVP 8 101", "a=rtpmap:101 telephone-event/8000\r\n")).ok());
  // Our hold offers the running codec alone; a far end that answers in another of ours sends that one.
  ASSERT_TRUE(oa.createOffer(Direction::SendOnly).ok());
  auto held = oa.acceptAnswer(peerSdp("5000 RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000\r\na=recvonly\r\n"));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->audio.name, "PCMU");
  EXPECT_EQ(held->telephoneEvent, std::optional<std::uint8_t>(101));
  // An answer in a codec this side does not have is refused; the call keeps what it has.
  ASSERT_TRUE(oa.createOffer(Direction::SendRecv).ok());
  // Codec 9 is not in this side's list, so the answer is refused and the PCMU agreement stays in
  // place.
  EXPECT_FALSE(oa.acceptAnswer(peerSdp("5000 RTP/AVP 9")).ok());
  EXPECT_EQ(oa.agreed()->audio.name, "PCMU");
}

TEST(OfferAnswer, HoldWishShapesLaterAnswersAndCancelRestoresIt) {
  OfferAnswer oa(local());
  ASSERT_TRUE(oa.createOffer(Direction::SendRecv).ok());
  ASSERT_TRUE(oa.acceptAnswer(peerSdp("5000 RTP/AVP 8")).ok());
  ASSERT_TRUE(oa.createOffer(Direction::SendOnly).ok());
  auto held = oa.acceptAnswer(peerSdp("5000 RTP/AVP 8", "a=recvonly\r\n"));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->direction, Direction::SendOnly);
  // The far end refreshes the session with sendrecv while we hold: we still only send.
  auto refresh = oa.answerOffer(peerSdp("5000 RTP/AVP 8"));
  ASSERT_TRUE(refresh.ok());
  EXPECT_EQ(refresh->media.direction, Direction::SendOnly);
  // A resume whose re-INVITE fails leaves the hold in place.
  ASSERT_TRUE(oa.createOffer(Direction::SendRecv).ok());
  // Cancelling drops the pending resume offer and returns the wish to the last agreed hold. With
  // no offer pending, the next answer is refused.
  oa.cancelOffer();
  EXPECT_EQ(oa.wish(), Direction::SendOnly);
  EXPECT_FALSE(oa.acceptAnswer(peerSdp("5000 RTP/AVP 8")).ok());
}

}  // namespace
}  // namespace tesk::media
