/*
 * Checks OfferAnswer against a browser-style offer: which codec and telephone event it picks, the
 * answer it writes, which offers it refuses before asking for local transport, how setup
 * attributes decide the DTLS role, what re-offers on an established association may change, and
 * what its own offer contains. Tests give answerOffer a callback that yields the fixed
 * LocalTransport from local(), so the answer's port, candidates and fingerprint are known in
 * advance.
 */
#include "media/webrtc/offer_answer.hpp"

#include <gtest/gtest.h>

namespace tesk::media::webrtc {
namespace {

// A browser's offer: BUNDLE of audio and video, Opus first, G.711 and telephone events further on.
constexpr const char* kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS stream\r\n"
    "m=audio 50000 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 127.0.0.2\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2122260223 127.0.0.2 50000 typ host generation 0 network-id 1\r\n"
    "a=candidate:2 1 tcp 1518280447 127.0.0.2 9 typ host tcptype active generation 0 network-id 1\r\n"
    "a=ice-ufrag:AbCd\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=sendrecv\r\n"
    "a=msid:stream track\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:13 CN/8000\r\n"
    "a=rtpmap:110 telephone-event/48000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\n"
    "a=ssrc:1001 cname:abc\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=bundle-only\r\n"
    "a=rtpmap:96 VP8/90000\r\n";

// Its port 40000, its candidate and the fingerprint "sha-256 AA:BB" reappear verbatim in the
// descriptions built from it.
LocalTransport local() {
  LocalTransport t;
  t.ice.ufrag = "mine";
  t.ice.pwd = "0123456789012345678901";
  t.ice.candidates = {"1 1 UDP 2015363327 192.0.2.7 40000 typ host"};
  t.ice.defaultAddress = "192.0.2.7";
  t.ice.defaultPort = 40000;
  t.fingerprint = {"sha-256", "AA:BB"};
  t.ssrc = 7;
  t.cname = "c";
  return t;
}

// answerOffer calls this only for an offer it accepts, as the refusal test checks.
auto provide() {
  return [] { return Result<LocalTransport>(local()); };
}

// Replaces only the first occurrence and returns the text unchanged when from is absent.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// On a parse failure it records a test failure and gives an empty session.
sdp::Session parsed(const std::string& text) {
  auto s = sdp::parse(text);
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : sdp::Session{};
}

TEST(WebRtcOfferAnswer, AnswersABrowserOfferWithItsAudioSection) {
  OfferAnswer oa({pcmu(), pcma(), telephoneEvent()});
  auto a = oa.answerOffer(kBrowserOffer, provide());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->media.audio.name, "PCMU");
  EXPECT_EQ(a->media.audio.payloadType, 0);
  // The offer names telephone events at 110 for 48000 Hz and at 126 for 8000 Hz; the one at the 8
  // kHz clock of G.711 is chosen.
  EXPECT_EQ(a->media.telephoneEvent, std::optional<std::uint8_t>(126)) << "the 8 kHz one";
  // The offer says actpass, so the answer takes active, which is the DTLS client.
  EXPECT_EQ(a->media.role, DtlsRole::Client);
  EXPECT_EQ(a->media.remoteIce.ufrag, "AbCd");
  EXPECT_EQ(a->media.remoteIce.candidates.size(), 2u) << "the agent sorts out the TCP one";

  auto s = parsed(a->sdp);
  // The video section is turned down, so only mid 0 stays in the BUNDLE group.
  EXPECT_EQ(s.all("group"), std::vector<std::string>{"BUNDLE 0"});
  ASSERT_EQ(s.media.size(), 2u);
  const auto& audio = s.media[0];
  EXPECT_EQ(audio.proto, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(audio.port, 40000);
  // The formats are the chosen codec's payload type and the telephone event's.
  EXPECT_EQ(audio.formats, (std::vector<std::string>{"0", "126"}));
  EXPECT_EQ(audio.first("mid"), "0");
  EXPECT_EQ(audio.first("setup"), "active");
  EXPECT_EQ(audio.first("fingerprint"), "sha-256 AA:BB");
  EXPECT_TRUE(audio.has("rtcp-mux"));
  EXPECT_TRUE(audio.has("sendrecv"));
  EXPECT_FALSE(audio.has("rtcp-fb")) << "G.711 needs no feedback messages";
  const auto& video = s.media[1];
  EXPECT_EQ(video.type, "video");
  // The refused video section keeps its place and mid with port 0, so the sections still line up
  // with the offer.
  EXPECT_EQ(video.port, 0);
  EXPECT_EQ(video.first("mid"), "1");
}

TEST(WebRtcOfferAnswer, RefusesOffersItCannotServe) {
  struct Case {
    const char* name;
    std::string offer;
    const char* reason;
  };
  const std::string base = kBrowserOffer;
  // Each case breaks one requirement of the offer, and the error must contain the given reason.
  const Case cases[] = {
      {"plain RTP", replaced(base, "UDP/TLS/RTP/SAVPF 111", "RTP/AVP 111"), "unsupported media protocol"},
      {"no rtcp-mux", replaced(base, "a=rtcp-mux\r\n", ""), "multiplex"},
      {"no fingerprint", replaced(base, "a=fingerprint:", "a=x-fingerprint:"), "fingerprint"},
      {"no ICE password", replaced(base, "a=ice-pwd:", "a=x-ice-pwd:"), "ICE credentials"},
      {"no common codec", replaced(replaced(base, "a=rtpmap:0 PCMU", "a=rtpmap:0 GSM"), "a=rtpmap:8 PCMA", "a=rtpmap:8 GSM"),
       "codec"},
      {"bad setup role", replaced(base, "a=setup:actpass", "a=setup:holdconn"), "setup"},
      {"not SDP", "hello", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferAnswer oa(defaultCodecs());
    bool asked = false;
    // asked records whether transport was requested, which must not happen for a refused offer.
    auto a = oa.answerOffer(c.offer, [&] {
      asked = true;
      return Result<LocalTransport>(local());
    });
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().contains(c.reason)) << a.error().text();
    EXPECT_FALSE(asked) << "no candidates gathered for a refused offer";
    EXPECT_FALSE(oa.agreed());
    // checkOffer gives the same error as answerOffer without any transport being requested, and no
    // error for the unaltered offer.
    EXPECT_EQ(OfferAnswer(defaultCodecs()).checkOffer(c.offer), a.error()) << "the check refuses it alike";
  }
  EXPECT_FALSE(OfferAnswer(defaultCodecs()).checkOffer(kBrowserOffer));
}

TEST(WebRtcOfferAnswer, DtlsRoleFollowsTheSetupAttribute) {
  struct Case {
    const char* setupLine;  // in the peer's description
    bool peerOffered;
    DtlsRole ours;
    const char* answered;  // our setup in the answer, when we answer
  };
  // Answering actpass, passive or no setup line makes us active and the DTLS client; answering
  // active makes us passive and the server. After our own actpass offer, an answer saying active
  // makes us the server, passive makes us the client, and no setup line makes us the server.
  const Case cases[] = {
      {"a=setup:actpass\r\n", true, DtlsRole::Client, "active"},
      {"a=setup:active\r\n", true, DtlsRole::Server, "passive"},
      {"a=setup:passive\r\n", true, DtlsRole::Client, "active"},
      {"", true, DtlsRole::Client, "active"},
      {"a=setup:active\r\n", false, DtlsRole::Server, nullptr},
      {"a=setup:passive\r\n", false, DtlsRole::Client, nullptr},
      {"", false, DtlsRole::Server, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setupLine) + (c.peerOffered ? " in an offer" : " in an answer"));
    // An empty setupLine removes the line entirely.
    std::string peer = replaced(kBrowserOffer, "a=setup:actpass\r\n", c.setupLine);
    OfferAnswer oa(defaultCodecs());
    if (c.peerOffered) {
      auto a = oa.answerOffer(peer, provide());
      ASSERT_TRUE(a) << a.error().text();
      EXPECT_EQ(a->media.role, c.ours);
      EXPECT_EQ(parsed(a->sdp).media[0].first("setup"), c.answered);
    } else {
      // acceptAnswer needs a waiting offer, so one is created first; the browser offer text then
      // stands in as the peer's answer.
      ASSERT_TRUE(oa.createOffer(Direction::SendRecv, local()));
      auto a = oa.acceptAnswer(peer);
      ASSERT_TRUE(a) << a.error().text();
      EXPECT_EQ(a->role, c.ours);
    }
  }
}

TEST(WebRtcOfferAnswer, ReOffersKeepTheAssociation) {
  OfferAnswer oa(defaultCodecs());
  // Establishes the association that the re-offers below are measured against; with defaultCodecs
  // it runs on PCMA, as the hold case shows.
  ASSERT_TRUE(oa.answerOffer(kBrowserOffer, provide()));
  const std::string base = kBrowserOffer;
  struct Case {
    const char* name;
    std::string offer;
    const char* refusal;  // none: accepted
  };
  // A hold is accepted, but a new certificate fingerprint, a new ufrag and dropping the running
  // codec are each refused.
  const Case cases[] = {
      {"hold", replaced(base, "a=sendrecv", "a=sendonly"), nullptr},
      {"new certificate", replaced(base, "0A:1B:2C", "0A:1B:2D"), "certificate"},
      {"ICE restart", replaced(base, "a=ice-ufrag:AbCd", "a=ice-ufrag:WxYz"), "ICE restart"},
      {"codec change", replaced(base, "a=rtpmap:8 PCMA", "a=rtpmap:8 GSM"), "codec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = oa.answerOffer(c.offer, provide());
    if (!c.refusal) {
      ASSERT_TRUE(a) << a.error().text();
      // A sendonly re-offer is answered recvonly, with the codec and the active setup kept.
      EXPECT_EQ(a->media.direction, Direction::RecvOnly);
      EXPECT_EQ(a->media.audio.name, "PCMA") << "the codec the call runs with";
      EXPECT_EQ(parsed(a->sdp).media[0].first("setup"), "active");
    } else {
      ASSERT_FALSE(a);
      EXPECT_TRUE(a.error().contains(c.refusal)) << a.error().text();
    }
  }
}

TEST(WebRtcOfferAnswer, OfferIsAWebRtcDescription) {
  OfferAnswer oa({pcmu(), telephoneEvent()});
  auto offer = oa.createOffer(Direction::SendRecv, local());
  ASSERT_TRUE(offer);
  auto s = parsed(*offer);
  EXPECT_EQ(s.connection->address, "192.0.2.7");
  ASSERT_EQ(s.media.size(), 1u);
  const auto& m = s.media[0];
  EXPECT_EQ(m.proto, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(m.port, 40000);
  EXPECT_EQ(m.first("setup"), "actpass");
  // The candidates of the transport are copied into the offer unchanged.
  EXPECT_EQ(m.all("candidate"), local().ice.candidates);
  EXPECT_EQ(m.first("ice-ufrag"), "mine");

  // An answer that turns the stream down, or leaves out what WebRTC needs, fails the offer.
  auto answer = replaced(kBrowserOffer, "a=group:BUNDLE 0 1\r\n", "");
  EXPECT_TRUE(oa.acceptAnswer(replaced(answer, "a=rtcp-mux\r\n", "")).error().contains("multiplex"));
  // Port 0 in the audio section means the answer turned the stream down.
  EXPECT_TRUE(oa.acceptAnswer(replaced(answer, "m=audio 50000", "m=audio 0")).error().contains("refused"));
  auto ok = oa.acceptAnswer(answer);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->audio.name, "PCMU");
  EXPECT_EQ(ok->telephoneEvent, std::optional<std::uint8_t>(126));
  // Accepting an answer consumes the waiting offer, so a second copy fails.
  EXPECT_FALSE(oa.acceptAnswer(answer)) << "no offer is waiting any more";
}

}  // namespace
}  // namespace tesk::media::webrtc
