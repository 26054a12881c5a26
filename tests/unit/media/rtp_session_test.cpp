// Two real sessions talking over loopback UDP, and raw sockets standing in for a far end
// where the exact bytes matter.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "base/clock.hpp"
#include "host_socket.hpp"
#include "media/g711.hpp"
#include "media/media_session.hpp"
#include "media/pcm.hpp"
#include "media/port_range.hpp"
#include "media/rtcp.hpp"
#include "media/rtp_packet.hpp"
#include "media/udp_socket.hpp"

namespace tesk::media {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

MediaOptions loopback(bool srtp = false) {
  MediaOptions o;
  o.srtp = srtp;
  o.localAddress = "127.0.0.1";
  return o;
}

std::unique_ptr<MediaSession> openSession(MediaOptions o) {
  auto m = MediaSession::open(std::move(o));
  EXPECT_TRUE(m.ok()) << m.error().text();
  return m.ok() ? std::move(*m) : nullptr;
}

struct Call {
  std::unique_ptr<MediaSession> a, b;  // a offers, b answers
};

Call connect(MediaOptions oa = loopback(), MediaOptions ob = loopback()) {
  Call c{openSession(std::move(oa)), openSession(std::move(ob))};
  auto offer = c.a->createOffer();
  EXPECT_TRUE(offer.ok());
  auto answer = c.b->answerOffer(*offer);
  EXPECT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_FALSE(c.a->acceptAnswer(*answer));
  return c;
}

std::shared_ptr<Reader> readerOf(const MediaSession& m) { return *m.audioReader(); }
std::shared_ptr<Writer> writerOf(const MediaSession& m) { return *m.audioWriter(); }

Bytes frame(std::uint8_t fill) { return Bytes(160, fill); }

// One payload, or a failure after ten seconds (a busy machine's worst) instead of a hung test.
Bytes readOne(Reader& r) {
  Bytes buf(2048);
  auto n = r.read(Context::background().withTimeout(10s), buf);
  EXPECT_TRUE(n.ok()) << n.error().text();
  buf.resize(n.ok() ? *n : 0);
  return buf;
}

// Lets both sessions take what the network brought (their owners' media threads do this in a call).
template <typename F>
bool pumpUntil(std::initializer_list<MediaSession*> sessions, F f) {
  Bytes buf(2048);
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    for (auto* m : sessions) {
      ReceivedPacket p;
      (void)m->rtp()->receive(std::chrono::steady_clock::now() + 5ms, buf, p);
    }
  }
  return false;
}
template <typename F>
bool pumpUntil(Call& call, F f) {
  return pumpUntil({call.a.get(), call.b.get()}, f);
}

Bytes receiveRaw(const UdpSocket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return {};
  Bytes buf(2048);
  auto n = ::recv(s.fd(), buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

// A far end made of one raw socket: its SDP names the socket's port.
std::string rawPeerSdp(std::uint16_t port, const std::string& extra = "") {
  return "v=0\r\no=raw 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
         std::to_string(port) + " RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n" + extra;
}

// A session that has agreed PCMA and telephone events with a far end made of one raw socket.
struct RawPeer {
  UdpSocket socket;
  std::unique_ptr<MediaSession> media;
};

RawPeer rawPeer() {
  RawPeer p;
  auto s = UdpSocket::bind(0);
  EXPECT_TRUE(s.ok());
  if (s.ok()) p.socket = std::move(*s);
  p.media = openSession(loopback());
  EXPECT_TRUE(p.media->createOffer().ok());
  EXPECT_FALSE(p.media->acceptAnswer(rawPeerSdp(p.socket.localPort())));
  return p;
}

TEST(RtpSession, AudioFlowsBothWaysInOrder) {
  for (bool srtp : {false, true}) {
    SCOPED_TRACE(srtp ? "SDES-SRTP" : "RTP");
    auto call = connect(loopback(srtp), loopback(srtp));
    ASSERT_TRUE(call.a && call.b);
    EXPECT_EQ(call.a->agreed()->srtp(), srtp);
    auto w = writerOf(*call.a);
    auto r = readerOf(*call.b);
    EXPECT_EQ(r->codec().name, "PCMA");
    RtpHeaderFields previous;
    for (std::uint8_t i = 0; i < 5; ++i) {
      ASSERT_FALSE(w->write(frame(i)));
      EXPECT_EQ(readOne(*r), frame(i));
      auto h = call.b->lastReadHeader();
      if (i > 0) {
        EXPECT_EQ(h.sequence, static_cast<std::uint16_t>(previous.sequence + 1));
        EXPECT_EQ(h.timestamp, previous.timestamp + 160);
      }
      previous = h;
    }
    ASSERT_FALSE(writerOf(*call.b)->write(frame(0x42)));
    EXPECT_EQ(readOne(*readerOf(*call.a)), frame(0x42));
  }
}

TEST(RtpSession, ReaderHandsOutOnlyTheAgreedCodecAndFollowsTheSequenceWrap) {
  auto [peer, m] = rawPeer();
  auto to = *Endpoint::parse("127.0.0.1", m->rtpPort());
  Bytes wire;
  const struct {
    std::uint8_t pt;
    std::uint16_t seq;
    std::uint32_t ts;
  } sent[] = {{8, 65534, 4294967136u}, {101, 65535, 0}, {0, 65535, 0}, {8, 65535, 0}, {8, 0, 160}, {8, 1, 320}};
  for (const auto& p : sent) {
    const std::uint8_t payload[] = {p.pt, static_cast<std::uint8_t>(p.seq)};
    writeRtp({false, p.pt, p.seq, p.ts, 0x5151}, payload, wire);
    peer.sendTo(to, wire);
  }
  auto r = readerOf(*m);
  const struct {
    std::uint16_t seq;
    std::uint32_t ts;
  } want[] = {{65534, 4294967136u}, {65535, 0}, {0, 160}, {1, 320}};
  for (const auto& w : want) {
    auto got = readOne(*r);
    EXPECT_EQ(got, (Bytes{8, static_cast<std::uint8_t>(w.seq)}));
    EXPECT_EQ(m->lastReadHeader(), (RtpHeaderFields{w.seq, w.ts}));
  }
}

TEST(RtpSession, RtcpArrivingOnTheRtpPortIsTakenAsRtcp) {
  auto [peer, m] = rawPeer();
  RtcpReport sr;
  sr.ssrc = 0x5151;
  sr.sender = SenderInfo{1, 2, 3, 4};
  sr.blocks.push_back({m->rtp()->counters().ssrc, 0, 0, 77, 0, 0, 0});
  peer.sendTo(*Endpoint::parse("127.0.0.1", m->rtpPort()), buildRtcp(sr, "peer"));
  ASSERT_TRUE(pumpUntil({m.get()}, [&] { return m->rtp()->counters().reportsReceived == 1; }));
  EXPECT_EQ(m->rtp()->counters().lastRemoteBlock->highestSequence, 77u);
  EXPECT_EQ(m->rtp()->counters().packetsReceived, 0u);
}

TEST(RtpSession, WriterNumbersPacketsAndStepsTimestampsByOneFrame) {
  auto [peer, m] = rawPeer();
  auto w = writerOf(*m);
  std::optional<RtpHeader> first;
  for (std::uint32_t i = 0; i < 4; ++i) {
    ASSERT_FALSE(w->write(frame(static_cast<std::uint8_t>(i))));
    auto pkt = receiveRaw(peer);
    auto v = parseRtp(pkt);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->header.payloadType, 8);
    EXPECT_EQ(v->header.marker, i == 0);
    EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), frame(static_cast<std::uint8_t>(i)));
    if (!first) first = v->header;
    EXPECT_EQ(v->header.ssrc, first->ssrc);
    EXPECT_EQ(v->header.sequence, static_cast<std::uint16_t>(first->sequence + i));
    EXPECT_EQ(v->header.timestamp, first->timestamp + 160 * i);
  }
}

TEST(RtpSession, TelephoneEventPacketsByteForByte) {
  auto [peer, m] = rawPeer();
  auto dtmf = m->telephoneEventWriter();
  ASSERT_TRUE(dtmf.ok()) << dtmf.error().text();
  EXPECT_TRUE((*dtmf)->writeDigit('x'));

  std::optional<std::uint32_t> previousTs;
  for (char key : {'5', '#'}) {
    ASSERT_FALSE((*dtmf)->writeDigit(key));
    std::uint8_t event = key == '5' ? 5 : 11;
    std::vector<Bytes> got;
    for (int i = 0; i < 10; ++i) got.push_back(receiveRaw(peer));
    ASSERT_EQ(got[0].size(), 16u);
    Bytes ids(got[0].begin() + 2, got[0].begin() + 12);  // sequence, timestamp, SSRC of the first
    std::uint16_t seq0 = getU16(got[0], 2);
    std::uint32_t ts = getU32(got[0], 4);
    if (previousTs) {
      EXPECT_GE(ts - *previousTs, 1280u);  // the next key never shares a timestamp
    }
    previousTs = ts;
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      bool end = i >= 7;
      std::uint16_t duration = end ? 1280 : static_cast<std::uint16_t>(160 * (i + 1));
      Bytes want = {0x80, static_cast<std::uint8_t>(i == 0 ? 0xE5 : 0x65)};
      putU16(want, static_cast<std::uint16_t>(seq0 + i));
      want.insert(want.end(), ids.begin() + 2, ids.end());
      want.insert(want.end(), {event, static_cast<std::uint8_t>(end ? 0x8A : 0x0A),
                               static_cast<std::uint8_t>(duration >> 8), static_cast<std::uint8_t>(duration)});
      EXPECT_EQ(got[static_cast<std::size_t>(i)], want);
    }
  }
}

TEST(RtpSession, WithoutAgreedEventsThereIsNoTelephoneEventWriter) {
  MediaOptions noEvents = loopback();
  noEvents.codecs = {pcma(), pcmu()};
  auto call = connect(loopback(), noEvents);
  auto w = call.a->telephoneEventWriter();
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().contains("telephone-event"));
  EXPECT_TRUE(call.a->audioWriter().ok());
}

TEST(RtpSession, MediaIsUnavailableUntilNegotiated) {
  auto m = openSession(loopback());
  for (auto e : {m->audioReader().error(), m->audioWriter().error(), m->telephoneEventWriter().error()}) {
    EXPECT_EQ(e.text(), "dialog media is not initialized");
  }
  EXPECT_FALSE(PcmDecoder::create(m->rtp()).ok());
  EXPECT_TRUE(m->rtp()->write(frame(1)).contains("not negotiated"));
}

TEST(RtpSession, PcmCodersCarrySamplesThroughTheCall) {
  auto call = connect();
  auto enc = PcmEncoder::create(writerOf(*call.a));
  auto dec = PcmDecoder::create(readerOf(*call.b));
  ASSERT_TRUE(enc.ok() && dec.ok());
  Bytes pcm;
  std::vector<std::int16_t> samples;
  for (int i = 0; i < 160; ++i) {
    auto s = static_cast<std::int16_t>((i - 80) * 400);
    samples.push_back(s);
    pcm.push_back(static_cast<std::uint8_t>(s & 0xFF));
    pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
  }
  ASSERT_FALSE((*enc)->write(pcm));
  Bytes out(16384);
  auto n = (*dec)->read(Context::background().withTimeout(2s), out);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 320u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto got = static_cast<std::int16_t>(out[2 * i] | (out[2 * i + 1] << 8));
    EXPECT_EQ(got, g711::alawDecode(g711::alawEncode(samples[i]))) << i;
  }
}

TEST(RtpSession, SrtpDropsPacketsThatAreNotAuthentic) {
  auto call = connect(loopback(true), loopback(true));
  auto attacker = UdpSocket::bind(0);
  ASSERT_TRUE(attacker.ok());
  Bytes forged;
  const std::uint8_t payload[] = {0xEE, 0xEE};
  writeRtp({false, 8, 1, 1, 0x1234}, payload, forged);
  attacker->sendTo(*Endpoint::parse("127.0.0.1", call.b->rtpPort()), forged);
  ASSERT_FALSE(writerOf(*call.a)->write(frame(7)));
  EXPECT_EQ(readOne(*readerOf(*call.b)), frame(7));
  // The forged packet neither reached the reader nor redirected the replies.
  ASSERT_FALSE(writerOf(*call.b)->write(frame(8)));
  EXPECT_EQ(readOne(*readerOf(*call.a)), frame(8));
}

TEST(RtpSession, FarEndBehindNatIsTakenOnAfterSilenceAndSeveralPacketsInARow) {
  ManualClock clock;
  auto a = openSession(loopback());
  MediaOptions ob = loopback();
  ob.rtp.clock = &clock;
  auto b = openSession(ob);
  auto offer = a->createOffer();
  ASSERT_TRUE(offer.ok());
  // As behind a NAT: the offer names a port where nothing listens.
  std::string mangled = *offer;
  auto at = mangled.find("m=audio ");
  mangled.replace(at, mangled.find(' ', at + 8) - at, "m=audio 9");
  auto answer = b->answerOffer(mangled);
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(a->acceptAnswer(*answer));
  auto w = writerOf(*a);
  auto r = readerOf(*b);
  Bytes buf(2048);

  // While the negotiated source may still speak, nothing from elsewhere is taken.
  for (std::uint8_t i = 1; i <= 6; ++i) ASSERT_FALSE(w->write(frame(i)));
  // Reading takes in what arrived: until all six are, no read hands anything out.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       b->rtp()->counters().packetsRefused < 6 && std::chrono::steady_clock::now() < end;) {
    ASSERT_FALSE(r->read(Context::background().withTimeout(50ms), buf).ok());
  }
  EXPECT_EQ(b->rtp()->counters().packetsRefused, 6u);

  clock.advance(1s);
  for (std::uint8_t i = 7; i <= 11; ++i) ASSERT_FALSE(w->write(frame(i)));
  EXPECT_EQ(readOne(*r), frame(7)) << "taken on with its first packet after the wait, its run in a row begun during it";
  ASSERT_FALSE(writerOf(*b)->write(frame(0x22)));
  EXPECT_EQ(readOne(*readerOf(*a)), frame(0x22)) << "and answered where the packets come from";
}

TEST(RtpSession, PacketsFromAnyoneButTheFarEndAreRefused) {
  auto call = connect();
  auto attacker = UdpSocket::bind(0);
  ASSERT_TRUE(attacker.ok());
  auto target = *Endpoint::parse("127.0.0.1", call.b->rtpPort());
  // A well-formed stream of the agreed codec, before and while the far end talks.
  auto spray = [&](std::uint16_t from, int n) {
    for (int i = 0; i < n; ++i) {
      Bytes forged;
      writeRtp({false, 8, static_cast<std::uint16_t>(from + i), 160u * i, 0xBAD}, frame(0xEE), forged);
      attacker->sendTo(target, forged);
    }
  };
  spray(1, 10);
  auto r = readerOf(*call.b);
  for (std::uint8_t i = 1; i <= 3; ++i) {
    ASSERT_FALSE(writerOf(*call.a)->write(frame(i)));
    spray(100 * i, 10);
  }
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(readOne(*r), frame(i));
  ASSERT_TRUE(pumpUntil({call.b.get()}, [&] { return call.b->rtp()->counters().packetsRefused == 40; }));
  auto counters = call.b->rtp()->counters();
  EXPECT_EQ(counters.packetsReceived, 3u);
  // Our stream still goes to the far end.
  ASSERT_FALSE(writerOf(*call.b)->write(frame(0x33)));
  EXPECT_EQ(readOne(*readerOf(*call.a)), frame(0x33));
  EXPECT_TRUE(receiveRaw(*attacker).empty());
}

// An audio device's period asks without waiting: it must still get past a flood of forged packets, not
// one of them per period, and take the far end's reports on the RTCP port, which no poll announces to it.
TEST(RtpSession, ACallerThatDoesNotWaitGetsPastAFloodAndTakesRtcp) {
  auto peer = rawPeer();
  auto attacker = UdpSocket::bind(0);
  ASSERT_TRUE(attacker.ok());
  const auto rtp = *Endpoint::parse("127.0.0.1", peer.media->rtpPort());
  const auto rtcp = *Endpoint::parse("127.0.0.1", peer.media->rtpPort() + 1);
  for (std::uint16_t i = 0; i < 150; ++i) {
    Bytes forged;
    writeRtp({false, 8, i, 160u * i, 0xBAD}, frame(0xEE), forged);
    attacker->sendTo(rtp, forged);
  }
  Bytes genuine;
  writeRtp({false, 8, 5, 800, 0x77}, frame(1), genuine);
  peer.socket.sendTo(rtp, genuine);
  RtcpReport sr;
  sr.ssrc = 0x77;
  sr.sender = SenderInfo{1, 2, 3, 4};
  peer.socket.sendTo(rtcp, buildRtcp(sr, "peer"));
  std::this_thread::sleep_for(20ms);  // all of it is in the sockets

  auto r = readerOf(*peer.media);
  Bytes buf(2048);
  ReceivedPacket p;
  // A few asks at most, however slow the machine (one refused datagram per ask would take 151).
  Result<bool> got = false;
  for (int ask = 0; ask < 20 && got.ok() && !*got; ++ask) got = r->receive(std::chrono::steady_clock::now(), buf, p);
  ASSERT_TRUE(got.ok() && *got) << "the far end's packet behind the flood";
  EXPECT_EQ(p.header.sequence, 5);
  got = r->receive(std::chrono::steady_clock::now(), buf, p);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
  EXPECT_EQ(peer.media->rtp()->counters().reportsReceived, 1u);
  EXPECT_EQ(peer.media->rtp()->counters().packetsRefused, 150u);
}

TEST(RtpSession, ReceiveHandsOutEveryPacketOfTheStream) {
  auto peer = rawPeer();
  auto to = *Endpoint::parse("127.0.0.1", peer.media->rtpPort());
  const std::uint8_t event[] = {1, 0x0A, 0, 160};
  auto r = readerOf(*peer.media);
  Bytes buf(2048);
  // Taken a while after they came, as a reader asked once per audio period takes them: each tells how long
  // it waited, so the statistics still see when it arrived. A busy machine may hand a datagram to the socket
  // late (its arrival is then late too), so the stream is sent again until one round shows the wait; without
  // the arrival's own time stamp no round would.
  bool waitShown = false;
  for (std::uint16_t round = 0; round < 10 && !waitShown; ++round) {
    struct Sent {
      std::uint8_t pt;
      std::uint16_t seq;
    } sent[] = {{8, 10}, {101, 11}, {13, 12}, {8, 13}};
    for (auto& [pt, seq] : sent) {
      seq = static_cast<std::uint16_t>(seq + 4 * round);
      Bytes packet;
      writeRtp({false, pt, seq, 800, 0x77}, event, packet);
      peer.socket.sendTo(to, packet);
    }
    std::this_thread::sleep_for(60ms);
    waitShown = true;
    for (auto [pt, seq] : sent) {
      ReceivedPacket p;
      auto got = r->receive(std::chrono::steady_clock::now() + 2s, buf, p);
      ASSERT_TRUE(got.ok() && *got);
      EXPECT_EQ(p.payloadType, pt);
      EXPECT_EQ(p.header.sequence, seq);
      EXPECT_EQ(p.ssrc, 0x77u);
      EXPECT_EQ(p.size, sizeof event);
      EXPECT_LT(p.age, 2s);
      waitShown = waitShown && p.age >= 60ms;
    }
  }
  EXPECT_TRUE(waitShown) << "no packet told how long it waited after it came";
  ReceivedPacket none;
  auto timedOut = r->receive(std::chrono::steady_clock::now() + 30ms, buf, none);
  ASSERT_TRUE(timedOut.ok());
  EXPECT_FALSE(*timedOut);
}

TEST(RtpSession, HeldSideSendsNothingUntilResumed) {
  auto call = connect();
  auto hold = call.a->createOffer(Direction::SendOnly);
  ASSERT_TRUE(hold.ok());
  auto held = call.b->answerOffer(*hold);
  ASSERT_TRUE(held.ok());
  EXPECT_NE(held->find("a=recvonly"), std::string::npos);
  ASSERT_FALSE(call.a->acceptAnswer(*held));
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_FALSE(writerOf(*call.b)->write(frame(i)));  // dropped, no error
  ASSERT_FALSE(writerOf(*call.a)->write(frame(9)));
  EXPECT_EQ(readOne(*readerOf(*call.b)), frame(9));

  auto resume = call.a->createOffer(Direction::SendRecv);
  ASSERT_TRUE(resume.ok());
  auto answer = call.b->answerOffer(*resume);
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(call.a->acceptAnswer(*answer));
  ASSERT_FALSE(writerOf(*call.b)->write(frame(0x55)));
  EXPECT_EQ(readOne(*readerOf(*call.a)), frame(0x55));  // the held frames never went out
}

TEST(RtpSession, CloseAndCancellationEndABlockedRead) {
  auto call = connect();
  auto r = readerOf(*call.b);
  Bytes buf(100);

  auto ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto cancelled = r->read(ctx, buf);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text(), kContextCanceled);

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(call.b->close());
  });
  auto closed = r->read(buf);
  closer.join();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(isEndOfMedia(closed.error()));
  EXPECT_TRUE(isEndOfMedia(r->read(buf).error()));
  EXPECT_TRUE(isEndOfMedia(writerOf(*call.b)->write(frame(1))));
  EXPECT_FALSE(call.b->close());
}

TEST(RtpSession, ReportsEveryIntervalOnTheGivenClock) {
  ManualClock clock;
  MediaOptions oa = loopback(true), ob = loopback(true);
  oa.rtp.clock = ob.rtp.clock = &clock;
  auto call = connect(oa, ob);
  auto w = writerOf(*call.a);
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_FALSE(w->write(frame(i)));
  auto r = readerOf(*call.b);
  for (int i = 0; i < 3; ++i) readOne(*r);
  EXPECT_EQ(call.a->rtp()->counters().reportsSent, 0u);

  clock.advance(5s);
  // b got a's sender report; a got b's receiver report about its own stream.
  ASSERT_TRUE(pumpUntil(call, [&] { return call.b->rtp()->counters().reportsReceived >= 1; }));
  ASSERT_TRUE(pumpUntil(call, [&] { return call.a->rtp()->counters().lastRemoteBlock.has_value(); }));
  auto a = call.a->rtp()->counters();
  EXPECT_EQ(a.lastRemoteBlock->ssrc, a.ssrc);
  EXPECT_EQ(a.lastRemoteBlock->cumulativeLost, 0);
  EXPECT_EQ(a.reportsSent, 1u);

  clock.advance(5s);
  ASSERT_TRUE(pumpUntil(call, [&] { return call.b->rtp()->counters().reportsReceived >= 2; }));
  // b's second report carries the delay since a's sender report (0 s on the manual clock).
  ASSERT_TRUE(pumpUntil(call, [&] { return call.a->rtp()->counters().lastRemoteBlock->lastSr != 0; }));
}

// Our reports go to the far end's RTCP: the port beside its RTP, the one its a=rtcp names, its RTP port when its
// own RTCP comes from there (rtcp-mux), or another port of its host whose RTCP names the stream it sends (a NAT
// maps RTCP apart from RTP). RTCP from another port that names another stream, or from another host whatever
// stream it names, is refused and moves nothing.
TEST(RtpSession, ReportsGoOnlyToTheFarEndsOwnRtcp) {
  enum Speaker { None, RtpPort, OtherPort, Stranger };
  constexpr std::uint8_t kItsStream = 0x51, kAnother = 0xad;  // the last byte of the SSRC the RTCP names
  const struct Case {
    const char* name;
    bool rtcpAttribute;  // its SDP names the other socket as its RTCP
    Speaker speaker;     // who sends RTCP
    std::uint8_t names;  // the stream its RTCP names
    int expected;        // where our report goes: 0 the port beside its RTP, 1 its RTP port, 2 the other socket
  } cases[] = {
      {"the port beside its RTP", false, None, kItsStream, 0},
      {"the port its a=rtcp names", true, None, kItsStream, 2},
      {"its RTP port, where its RTCP comes from", false, RtpPort, kItsStream, 1},
      {"another port of its host sends RTCP naming another stream", false, OtherPort, kAnother, 0},
      {"another port of its host sends RTCP naming its stream (NAT)", false, OtherPort, kItsStream, 2},
      {"its RTCP from its RTP port, though a=rtcp names another", true, RtpPort, kItsStream, 1},
      {"a stranger on another host sends RTCP naming its stream", false, Stranger, kItsStream, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = bindSocketPair({20000, 40000});
    auto other = UdpSocket::bind(0);
    ASSERT_TRUE(pair.ok() && other.ok());
    testing::HostSocket stranger("127.0.0.2");
    const int fds[] = {pair->rtcp.fd(), pair->rtp.fd(), other->fd(), stranger.fd()};
    ManualClock clock;
    MediaOptions o = loopback();
    o.rtp.clock = &clock;
    auto m = openSession(o);
    ASSERT_TRUE(m->createOffer().ok());
    std::string extra = c.rtcpAttribute ? "a=rtcp:" + std::to_string(other->localPort()) + "\r\n" : "";
    ASSERT_FALSE(m->acceptAnswer(rawPeerSdp(pair->rtp.localPort(), extra)));
    const auto ours = *Endpoint::parse("127.0.0.1", m->rtpPort());
    Bytes audio(12 + 160, 0xd5);
    audio[0] = 0x80;
    audio[1] = 8;
    std::fill_n(audio.begin() + 2, 10, 0);
    audio[10] = audio[11] = kItsStream;
    pair->rtp.sendTo(ours, audio);
    ASSERT_TRUE(pumpUntil({m.get()}, [&] { return m->rtp()->counters().packetsReceived == 1; }));
    const Bytes report = {0x80, 201, 0, 1, 0, 0, c.names, c.names};
    const auto ourRtcp = ours.withPort(static_cast<std::uint16_t>(m->rtpPort() + 1));
    if (c.speaker == RtpPort) pair->rtp.sendTo(ours, report);
    if (c.speaker == OtherPort) other->sendTo(ourRtcp, report);
    if (c.speaker == Stranger) stranger.sendTo(ourRtcp, report);
    if (c.speaker != None) {
      ASSERT_TRUE(pumpUntil({m.get()}, [&] {
        auto n = m->rtp()->counters();
        return n.reportsReceived + n.packetsRefused == 1;
      }));
      EXPECT_EQ(m->rtp()->counters().reportsReceived, c.expected == 0 ? 0u : 1u) << "its RTCP taken";
    }
    clock.advance(5s);
    ASSERT_TRUE(pumpUntil({m.get()}, [&] { return m->rtp()->counters().reportsSent == 1; }));
    for (int i = 0; i < 4; ++i) {
      pollfd p{fds[i], POLLIN, 0};
      if (i == c.expected) {
        Bytes got(2048);
        auto n = ::poll(&p, 1, 2000) == 1 ? ::recv(fds[i], got.data(), got.size(), 0) : -1;
        EXPECT_TRUE(n >= 8 && got[1] == 201) << "our report comes to socket " << i;
      } else {
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing comes to socket " << i;
      }
    }
  }
}

TEST(RtpSession, PortsComeFromTheConfiguredRange) {
  setPortRange(40101, 40103);  // one usable pair: 40102 and 40103
  auto first = RtpSession::open();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ((*first)->rtpPort(), 40102);
  auto second = RtpSession::open();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().contains("no free RTP port pair"));
  setPortRange(40105, 40105);
  EXPECT_TRUE(RtpSession::open().error().contains("no RTP port pair"));
  setPortRange(40103, 40100);  // swapped bounds are put in order
  EXPECT_EQ(portRange().min, 40100);
  EXPECT_EQ(portRange().max, 40103);
  setPortRange(10000, 20000);
}

TEST(RtpSession, AnnouncesTheExternalMediaAddress) {
  setExternalMediaAddress("198.51.100.20");
  auto global = openSession(loopback());
  EXPECT_NE(global->createOffer()->find("c=IN IP4 198.51.100.20\r\n"), std::string::npos);
  MediaOptions own = loopback();
  own.externalAddress = "2001:db8::20";
  auto mine = openSession(own);
  EXPECT_NE(mine->createOffer()->find("c=IN IP6 2001:db8::20\r\n"), std::string::npos);
  setExternalMediaAddress("not an address");
  EXPECT_EQ(externalMediaAddress(), "");
  auto local = openSession(loopback());
  EXPECT_NE(local->createOffer()->find("c=IN IP4 127.0.0.1\r\n"), std::string::npos);
  MediaOptions none;
  EXPECT_FALSE(MediaSession::open(none).ok());
}

}  // namespace
}  // namespace tesk::media
