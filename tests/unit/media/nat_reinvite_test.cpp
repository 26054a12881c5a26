// A far end behind NAT through re-INVITEs. Its SDP names the port where it listens inside the NAT, which we
// cannot reach; its packets reach us from the NAT's outside port, and only what we send there reaches it.
// The latch onto that port must outlive an offer/answer that leaves the far end's address as it was (hold
// and resume, a session refresh), and start over when the address changes. Its RTCP goes through the NAT as a
// flow of its own, from a public port that is not the one beside its RTP port.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "base/clock.hpp"
#include "host_socket.hpp"
#include "media/media_session.hpp"
#include "media/port_range.hpp"
#include "media/udp_socket.hpp"

namespace tesk::media {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kTick = 20ms;

UdpSocket boundSocket() {
  auto s = UdpSocket::bind(0);
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(*s) : UdpSocket{};
}

// A socket on a port other than the one beside `rtp`'s: where a NAT maps a flow apart from the RTP flow.
UdpSocket notBeside(const UdpSocket& rtp) {
  for (;;) {
    UdpSocket s = boundSocket();
    if (s.fd() < 0 || s.localPort() != rtp.localPort() + 1) return s;
  }
}

SocketPair boundPair() {
  auto p = bindSocketPair({20000, 40000});
  EXPECT_TRUE(p.ok());
  return p.ok() ? std::move(*p) : SocketPair{};
}

Endpoint loopbackPort(std::uint16_t port) { return *Endpoint::parse("127.0.0.1", port); }

std::string withAudioPort(std::string sdp, std::uint16_t port) {
  auto at = sdp.find("m=audio ") + 8;
  sdp.replace(at, sdp.find(' ', at) - at, std::to_string(port));
  return sdp;
}

// The next RTP datagram on any of the sockets (RTCP is passed over, counted in `rtcp` by socket when given): the
// index of the socket it came to, or -1 when none came within two seconds.
int takeRtp(const std::vector<const UdpSocket*>& sockets, Bytes& got, std::vector<int>* rtcp = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  std::vector<pollfd> fds;
  for (const auto* s : sockets) fds.push_back({s->fd(), POLLIN, 0});
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      got.resize(2048);
      auto n = ::recv(fds[i].fd, got.data(), got.size(), 0);
      got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      bool isRtcp = got.size() >= 2 && got[1] >= 192 && got[1] <= 223;
      if (isRtcp && rtcp) ++rtcp->at(i);
      if (!got.empty() && !isRtcp) return static_cast<int>(i);
    }
  }
  return -1;
}

enum class Side { Us, FarEnd };

class NatCall {
 public:
  // behindNat false: the far end sends from the port its SDP names, through the same relay.
  explicit NatCall(bool srtp, bool behindNat = true) {
    MediaOptions o;
    o.srtp = srtp;
    o.localAddress = "127.0.0.1";
    o.rtp.clock = &clock_;
    auto ours = MediaSession::open(o);
    auto theirs = MediaSession::open(o);
    if (!ours.ok() || !theirs.ok()) return;
    ours_ = std::move(ours).value();
    theirs_ = std::move(theirs).value();
    farSdpPort_ = behindNat ? unreachable_[0].localPort() : outside_[0].localPort();
    exchange(Side::Us, Direction::SendRecv);
  }
  bool connected() const { return ours_ && theirs_ && ours_->negotiated() && theirs_->negotiated(); }

  // One offer/answer through the NAT. The far end knows us by the NAT's inside address; we know it by what
  // its SDP says.
  void exchange(Side offerer, Direction wish) {
    if (offerer == Side::Us) {
      auto offer = ours_->createOffer(wish);
      auto answer = theirs_->answerOffer(withAudioPort(*offer, inside_.rtp.localPort()));
      ASSERT_TRUE(answer.ok()) << answer.error().text();
      ASSERT_FALSE(ours_->acceptAnswer(withAudioPort(*answer, farSdpPort_)));
    } else {
      auto offer = theirs_->createOffer(wish);
      auto answer = ours_->answerOffer(withAudioPort(*offer, farSdpPort_));
      ASSERT_TRUE(answer.ok()) << answer.error().text();
      ASSERT_FALSE(theirs_->acceptAnswer(withAudioPort(*answer, inside_.rtp.localPort())));
    }
  }
  // From now on the far end's SDP names another port that we cannot reach.
  void farEndMoves() { farSdpPort_ = unreachable_[1].localPort(); }
  // The NAT moves the far end to another public port, with no offer/answer: what we send to the old one is lost.
  void natRebinds() { nat_ = 1 - nat_; }

  struct Heard {
    std::vector<bool> byUs, byFarEnd;  // per tick, while that side's peer may send
    int sentToSdpPort = 0;             // our packets lost at the far end's unreachable SDP ports or old NAT port
    int sentToMovedPortFirst = -1;     // the tick of our first packet to the port it moved to
    int sentOffPath = 0;               // our packets to the off-path sender
    int offPathTaken = 0;              // its packets we took
    int reportsToOffPath = 0;          // our RTCP to any of its ports
    int reportsToStranger = 0;         // our RTCP to the sender on another host
  };

  // Both sides send a 20 ms frame per tick, as far as the agreed directions let them and the far end is not
  // `paused`; an off-path sender sends one audio packet to our port in the ticks `offPath` names (one SSRC,
  // consecutive numbers).
  Heard talk(int ticks, const std::function<bool(int tick)>& offPath = {}, bool paused = false) {
    Heard h;
    Bytes got, buf(2048);
    for (int t = 0; t < ticks; ++t) {
      clock_.advance(kTick);
      const Bytes frame(160, static_cast<std::uint8_t>(t));
      if (offPath && offPath(t)) {
        Bytes forged(12 + 160, 0xd5);
        forged[0] = 0x80;
        forged[1] = static_cast<std::uint8_t>(ours_->agreed()->audio.payloadType);
        forged[2] = static_cast<std::uint8_t>(offPathSeq_ >> 8);
        forged[3] = static_cast<std::uint8_t>(offPathSeq_ & 0xff);
        ++offPathSeq_;
        std::fill_n(forged.begin() + 4, 4, 0);
        std::fill_n(forged.begin() + 8, 4, 0x42);
        offPath_.sendTo(loopbackPort(ours_->rtpPort()), forged);
        h.offPathTaken += weTakeOne(buf);
      }
      if (sends(theirs_->agreed()->direction) && !paused) {
        EXPECT_FALSE((*theirs_->audioWriter())->write(frame));
        if (takeRtp({&inside_.rtp}, got) == 0) outside_[nat_].sendTo(loopbackPort(ours_->rtpPort()), got);
        h.byUs.push_back(weTakeOne(buf));
      }
      if (sends(ours_->agreed()->direction)) {
        EXPECT_FALSE((*ours_->audioWriter())->write(frame));
        std::vector<int> rtcp(5);
        int at = takeRtp({&outside_[nat_], &unreachable_[0], &unreachable_[1], &offPath_, &outside_[1 - nat_]}, got,
                         &rtcp);
        h.reportsToOffPath += rtcp[3] + reportsAt(offPathRtcp_.fd());
        h.reportsToStranger += reportsAt(stranger_.fd());
        bool through = at == 0;
        if (through) inside_.rtp.sendTo(loopbackPort(theirs_->rtpPort()), got);
        if (at == 3) ++h.sentOffPath;
        if (at == 1 || at == 2 || at == 4) ++h.sentToSdpPort;
        if (at == 2 && h.sentToMovedPortFirst < 0) h.sentToMovedPortFirst = t;
        ReceivedPacket p;
        auto taken = through ? theirs_->rtp()->receive(std::chrono::steady_clock::now() + 2s, buf, p) : false;
        h.byFarEnd.push_back(taken.ok() && *taken);
      }
      relayRtcp();
    }
    return h;
  }

  // The far end's RTCP goes out through the NAT's RTCP port; what comes back to that port reaches the far end.
  void relayRtcp() {
    Bytes got(2048);
    const auto relay = [&](const UdpSocket& from, const UdpSocket& via, MediaSession& to) {
      bool any = false;
      for (ssize_t n; (n = ::recv(from.fd(), got.data(), got.size(), MSG_DONTWAIT)) > 0; any = true) {
        via.sendTo(loopbackPort(to.rtpPort() + 1), std::span(got).first(static_cast<std::size_t>(n)));
      }
      // A receive hands out RTP first; with none waiting (all taken in the tick), one due at once takes the RTCP.
      ReceivedPacket p;
      if (any) (void)to.rtp()->receive(std::chrono::steady_clock::now(), got, p);
    };
    relay(inside_.rtcp, outsideRtcp_[nat_], *ours_);
    relay(outsideRtcp_[nat_], inside_.rtcp, *theirs_);
  }

  // A sender on another host sends receiver reports naming the far end's stream to our RTCP port and, as
  // rtcp-mux, to our RTP port; returns once we have taken or refused both.
  void strangerSendsRtcp() {
    const std::uint32_t ssrc = theirs_->rtp()->counters().ssrc;
    const Bytes report = {0x80, 201, 0, 1, static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                          static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
    const auto ours = *Endpoint::parse("127.0.0.1", ours_->rtpPort());
    stranger_.sendTo(ours.withPort(static_cast<std::uint16_t>(ours_->rtpPort() + 1)), report);
    stranger_.sendTo(ours, report);
    awaitTakenOrRefused(2);
  }

  // The off-path sender sends a receiver report to our RTCP port from another port of its own, and one to our
  // RTP port from its RTP port (rtcp-mux); returns once we have taken or refused both.
  // It also sends, from that other port, a report naming the stream of its own that we take (0x42424242).
  void offPathSendsRtcp() {
    const Bytes report = {0x80, 201, 0, 1, 0, 0, 0x0b, 0xad}, ofItsStream = {0x80, 201, 0, 1, 0x42, 0x42, 0x42, 0x42};
    offPathRtcp_.sendTo(loopbackPort(ours_->rtpPort() + 1), report);
    offPath_.sendTo(loopbackPort(ours_->rtpPort()), report);
    offPathRtcp_.sendTo(loopbackPort(ours_->rtpPort() + 1), ofItsStream);
    awaitTakenOrRefused(3);
    reportsAt(offPathRtcp_.fd());  // what went there while its RTP was taken is none of the check's
  }
  std::uint64_t reportsSent() const { return ours_->rtp()->counters().reportsSent; }
  // RTCP packets each side has taken from the other (or from anyone).
  std::uint64_t reportsTakenByUs() const { return ours_->rtp()->counters().reportsReceived; }
  std::uint64_t reportsTakenByFarEnd() const { return theirs_->rtp()->counters().reportsReceived; }
  std::uint64_t reportsSentByFarEnd() const { return theirs_->rtp()->counters().reportsSent; }

 private:
  // Waits until we have taken or refused at least `n` more datagrams (the far end's own may come in between).
  void awaitTakenOrRefused(std::uint64_t n) {
    auto rtp = ours_->rtp();
    const auto before = rtp->counters();
    Bytes buf(2048);
    for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
      ReceivedPacket p;
      (void)rtp->receive(std::chrono::steady_clock::now() + 5ms, buf, p);
      const auto now = rtp->counters();
      if (now.reportsReceived + now.packetsRefused >= before.reportsReceived + before.packetsRefused + n) return;
    }
    ADD_FAILURE() << "the reports never came";
  }

  // RTCP datagrams waiting on a socket, taken off it.
  static int reportsAt(int fd) {
    int n = 0;
    Bytes got(2048);
    while (::recv(fd, got.data(), got.size(), MSG_DONTWAIT) >= 2) {
      if (got[1] >= 192 && got[1] <= 223) ++n;
    }
    return n;
  }

  // Takes in the packet just forwarded to us: true when it was accepted, false when it was refused.
  bool weTakeOne(Bytes& buf) {
    auto rtp = ours_->rtp();
    auto before = rtp->counters().packetsRefused;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      ReceivedPacket p;
      auto got = rtp->receive(std::chrono::steady_clock::now() + 5ms, buf, p);
      if (got.ok() && *got) return true;
      if (rtp->counters().packetsRefused != before) return false;
    }
    ADD_FAILURE() << "the forwarded packet never came";
    return false;
  }

  ManualClock clock_;
  std::unique_ptr<MediaSession> ours_, theirs_;
  SocketPair inside_ = boundPair();  // the NAT's side toward the far end, RTP and RTCP
  UdpSocket outside_[2] = {boundSocket(), boundSocket()};  // its public side: the far end's packets come to us
  UdpSocket outsideRtcp_[2] = {notBeside(outside_[0]), notBeside(outside_[1])};  // and its reports
  int nat_ = 0;                                             // from this one of them
  UdpSocket unreachable_[2] = {boundSocket(), boundSocket()};
  UdpSocket offPath_ = boundSocket();  // a sender that is no part of the call
  UdpSocket offPathRtcp_ = boundSocket();  // and another port of its
  testing::HostSocket stranger_{"127.0.0.2"};  // a sender on another host than the far end's NAT
  std::uint16_t offPathSeq_ = 1000;
  std::uint16_t farSdpPort_ = 0;
};

// The longest run of ticks in which nothing was heard, in ms.
long longestGapMs(const std::vector<bool>& heard) {
  long longest = 0, run = 0;
  for (bool h : heard) {
    run = h ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest * kTick.count();
}

TEST(NatReinvite, TheLatchOutlivesAnOfferAnswerThatLeavesTheFarEndWhereItWas) {
  struct Case {
    const char* name;
    Side offerer;
    Direction pause;  // what the first re-INVITE asks for, before the one that goes back to sendrecv
  } cases[] = {
      {"we hold and resume", Side::Us, Direction::SendOnly},
      {"the far end holds and resumes", Side::FarEnd, Direction::SendOnly},
      {"the far end refreshes the session twice", Side::FarEnd, Direction::SendRecv},
      {"we refresh the session twice", Side::Us, Direction::SendRecv},
  };
  for (bool srtp : {false, true}) {
    for (const auto& c : cases) {
      std::string what = std::string(c.name) + (srtp ? ", SDES-SRTP" : ", RTP");
      NatCall call(srtp);
      ASSERT_TRUE(call.connected()) << what;
      auto start = call.talk(80);  // 1.6 s: the latch happens once the SDP port has been silent for a second
      ASSERT_EQ(start.byUs.back(), true) << what << ": the far end's packets taken from the NAT's port";
      ASSERT_EQ(start.byFarEnd.back(), true) << what << ": and ours sent there";
      call.exchange(c.offerer, c.pause);
      auto paused = call.talk(20);
      call.exchange(c.offerer, Direction::SendRecv);
      auto resumed = call.talk(80);
      std::printf("%-56s longest gap after the resume: %ld ms in, %ld ms out; %d of our packets to the SDP port\n",
                  what.c_str(), longestGapMs(resumed.byUs), longestGapMs(resumed.byFarEnd), resumed.sentToSdpPort);
      EXPECT_LE(longestGapMs(paused.byUs), 100) << what;
      EXPECT_LE(longestGapMs(paused.byFarEnd), 100) << what;
      EXPECT_LE(longestGapMs(resumed.byUs), 100) << what;
      EXPECT_LE(longestGapMs(resumed.byFarEnd), 100) << what;
      EXPECT_EQ(paused.sentToSdpPort + resumed.sentToSdpPort, 0) << what;
    }
  }
}

TEST(NatReinvite, AFarEndThatMovesStartsOver) {
  for (bool srtp : {false, true}) {
    NatCall call(srtp);
    ASSERT_TRUE(call.connected());
    call.talk(80);
    call.farEndMoves();
    call.exchange(Side::FarEnd, Direction::SendRecv);
    auto moved = call.talk(80);
    EXPECT_EQ(moved.sentToMovedPortFirst, 0) << "sent where the new SDP says at once";
    EXPECT_FALSE(moved.byUs.front()) << "the old latched port is no longer taken";
    EXPECT_TRUE(moved.byUs.back()) << "until the latch onto the NAT's port happens again";
  }
}

// An off-path sender that speaks while we hold the call (the far end silent for over a second), five packets
// in a row and then two a second, and keeps on after the resume: it never takes the stream, none of our
// packets go to it, and the far end's audio is back at once, behind NAT or not.
TEST(NatReinvite, AnOffPathSenderDuringAHoldNeverTakesTheStream) {
  for (bool behindNat : {true, false}) {
    const char* what = behindNat ? "behind NAT" : "at its SDP address";
    NatCall call(false, behindNat);
    ASSERT_TRUE(call.connected()) << what;
    auto start = call.talk(80);
    ASSERT_TRUE(start.byUs.back()) << what;
    call.exchange(Side::Us, Direction::SendOnly);
    auto onHold = [](int t) { return (t >= 55 && t < 60) || t % 25 == 0; };
    auto held = call.talk(100, onHold);
    call.exchange(Side::Us, Direction::SendRecv);
    auto resumed = call.talk(150, [](int t) { return t % 25 == 0; });
    std::printf("%-22s off-path packets taken %d, ours sent to it %d; longest gap after the resume %ld ms in, %ld ms out\n",
                what, held.offPathTaken + resumed.offPathTaken, held.sentOffPath + resumed.sentOffPath,
                longestGapMs(resumed.byUs), longestGapMs(resumed.byFarEnd));
    EXPECT_EQ(held.offPathTaken + resumed.offPathTaken, 0) << what;
    EXPECT_EQ(held.sentOffPath + resumed.sentOffPath, 0) << what;
    EXPECT_LE(longestGapMs(resumed.byUs), 100) << what;
    EXPECT_LE(longestGapMs(resumed.byFarEnd), 100) << what;
  }
}

// An off-path sender that sprays our port while the far end pauses on an active call (silence suppression, a
// hiccup of over a second): five packets in a row, then two a second, on after the far end speaks again and
// through a hold and resume with the same SDP. It never takes the stream, none of our packets go to it, and
// the far end's audio is taken from its first packet after the pause, behind NAT or not, plain or SDES-SRTP.
TEST(NatReinvite, AnOffPathSenderDuringAPauseOfTheFarEndNeverTakesTheStream) {
  for (bool srtp : {false, true}) {
    for (bool behindNat : {true, false}) {
      const std::string what = std::string(behindNat ? "behind NAT" : "at its SDP address") + (srtp ? ", SDES-SRTP" : ", RTP");
      NatCall call(srtp, behindNat);
      ASSERT_TRUE(call.connected()) << what;
      ASSERT_TRUE(call.talk(80).byUs.back()) << what;
      auto spray = [](int t) { return (t >= 55 && t < 60) || t % 25 == 0; };
      auto twiceASecond = [](int t) { return t % 25 == 0; };
      auto paused = call.talk(100, spray, true);
      auto back = call.talk(150, twiceASecond);
      call.exchange(Side::FarEnd, Direction::SendOnly);
      auto held = call.talk(20, twiceASecond);
      call.exchange(Side::FarEnd, Direction::SendRecv);
      auto resumed = call.talk(80, twiceASecond);
      const int taken = paused.offPathTaken + back.offPathTaken + held.offPathTaken + resumed.offPathTaken;
      const int sentToIt = paused.sentOffPath + back.sentOffPath + held.sentOffPath + resumed.sentOffPath;
      std::printf("%-30s off-path packets taken %d, ours sent to it %d; after the pause the far end's first taken: "
                  "%s, longest gap %ld ms in, %ld ms out\n",
                  what.c_str(), taken, sentToIt, back.byUs.front() ? "yes" : "no", longestGapMs(back.byUs),
                  longestGapMs(back.byFarEnd));
      EXPECT_EQ(taken, 0) << what;
      EXPECT_EQ(sentToIt, 0) << what;
      EXPECT_TRUE(back.byUs.front()) << what;
      EXPECT_EQ(longestGapMs(back.byUs), 0) << what;
      EXPECT_EQ(longestGapMs(back.byFarEnd), 0) << what;
      EXPECT_LE(longestGapMs(resumed.byUs), 100) << what;
      EXPECT_LE(longestGapMs(resumed.byFarEnd), 100) << what;
    }
  }
}

// A sender that may win the stream where the media are new, after an offer/answer while the far end is
// silent, loses it to the far end's first packet from where it was heard before, behind NAT or not.
TEST(NatReinvite, ASenderLearntAfterAnOfferAnswerGivesTheStreamBackAtOnce) {
  for (bool behindNat : {true, false}) {
    const char* what = behindNat ? "behind NAT" : "at its SDP address";
    NatCall call(false, behindNat);
    ASSERT_TRUE(call.connected()) << what;
    ASSERT_TRUE(call.talk(80).byUs.back()) << what;
    call.exchange(Side::Us, Direction::SendRecv);
    call.talk(80, [](int t) { return t >= 50; }, true);
    auto back = call.talk(80, [](int t) { return t % 25 == 5; });
    EXPECT_TRUE(back.byUs.front()) << what;
    EXPECT_EQ(back.offPathTaken, 0) << what;
    EXPECT_EQ(back.sentOffPath, 0) << what;
    EXPECT_EQ(longestGapMs(back.byFarEnd), 0) << what;
  }
}

// An off-path sender let in where the media are new (a session refresh while the far end behind NAT is silent)
// sends RTCP while its RTP is taken. Once the far end's stream is back, none of our reports go to the sender:
// they name the far end's stream, which would let it forge that stream on and take it at the next pause.
TEST(NatReinvite, OurReportsFollowTheLatchBackAndNeverStayWithAnOffPathSender) {
  NatCall call(false);
  ASSERT_TRUE(call.connected());
  ASSERT_TRUE(call.talk(80).byUs.back());
  call.exchange(Side::Us, Direction::SendRecv);
  auto letIn = call.talk(80, [](int t) { return t >= 50; }, true);
  ASSERT_GT(letIn.offPathTaken, 0) << "the off-path sender's RTP was taken";
  call.offPathSendsRtcp();
  const auto reportsBefore = call.reportsSent();
  const auto farEndTookBefore = call.reportsTakenByFarEnd();
  auto back = call.talk(300);  // 6 s: a report is due
  call.strangerSendsRtcp();
  auto after = call.talk(300);
  std::printf("after the far end's return: %llu reports sent, %llu taken by the far end, %d to the off-path "
              "sender, %d to the stranger\n",
              static_cast<unsigned long long>(call.reportsSent() - reportsBefore),
              static_cast<unsigned long long>(call.reportsTakenByFarEnd() - farEndTookBefore),
              back.reportsToOffPath + after.reportsToOffPath, back.reportsToStranger + after.reportsToStranger);
  EXPECT_TRUE(back.byUs.front()) << "the far end takes its stream back with its first packet";
  EXPECT_GT(call.reportsSent(), reportsBefore);
  EXPECT_GT(call.reportsTakenByFarEnd(), farEndTookBefore) << "ours reach the far end's RTCP through its NAT";
  EXPECT_EQ(back.reportsToOffPath + after.reportsToOffPath, 0);
  EXPECT_EQ(back.reportsToStranger + after.reportsToStranger, 0);
  EXPECT_EQ(back.sentOffPath + after.sentOffPath, 0);
}

// A far end behind NAT whose RTCP comes from the NAT's own port for it, not the one beside its RTP port: its
// reports are taken and ours go back there, from the start of the call, after a hold and resume, and after the
// NAT moved it to other ports. A sender on another host that sends RTCP naming the far end's stream, to our
// RTCP port and to our RTP port, has none of them taken and gets none of ours.
TEST(NatReinvite, RtcpBehindNatComesFromItsOwnPortAndOursGoesBackThere) {
  enum class Then { Talk, HoldAndResume, NatMoves };
  const struct Case {
    const char* name;
    Then then;
  } cases[] = {{"a call", Then::Talk}, {"after a hold and resume", Then::HoldAndResume},
               {"after the NAT moved it", Then::NatMoves}};
  for (bool srtp : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.name) + (srtp ? ", SDES-SRTP" : ", RTP");
      NatCall call(srtp);
      ASSERT_TRUE(call.connected()) << what;
      ASSERT_TRUE(call.talk(80).byUs.back()) << what;
      if (c.then == Then::HoldAndResume) {
        call.exchange(Side::Us, Direction::SendOnly);
        call.talk(20);
        call.exchange(Side::Us, Direction::SendRecv);
      }
      if (c.then == Then::NatMoves) {
        call.natRebinds();
        call.talk(100);
      }
      const auto tookBefore = call.reportsTakenByUs(), sentBefore = call.reportsSentByFarEnd();
      const auto farEndTookBefore = call.reportsTakenByFarEnd();
      call.strangerSendsRtcp();
      auto h = call.talk(550);  // 11 s: two reports each way
      call.strangerSendsRtcp();
      const auto took = call.reportsTakenByUs() - tookBefore, sent = call.reportsSentByFarEnd() - sentBefore;
      const auto reached = call.reportsTakenByFarEnd() - farEndTookBefore;
      std::printf("%-34s the far end's reports taken %llu of %llu, ours taken by it %llu, to the stranger %d\n",
                  what.c_str(), static_cast<unsigned long long>(took), static_cast<unsigned long long>(sent),
                  static_cast<unsigned long long>(reached), h.reportsToStranger);
      EXPECT_GE(sent, 2u) << what;
      EXPECT_EQ(took, sent) << what << ": all of the far end's, none of the stranger's";
      EXPECT_GE(reached, 1u) << what << ": ours reach the far end";
      EXPECT_EQ(h.reportsToStranger, 0) << what;
    }
  }
}

// A far end whose NAT moves it to another port mid-call, with no offer/answer, keeps its audio both ways: its
// own stream going on from the new port is taken on once the old port has been silent for a second.
TEST(NatReinvite, AFarEndMovedByItsNatKeepsItsAudio) {
  for (bool srtp : {false, true}) {
    const char* what = srtp ? "SDES-SRTP" : "RTP";
    NatCall call(srtp);
    ASSERT_TRUE(call.connected()) << what;
    ASSERT_TRUE(call.talk(80).byUs.back()) << what;
    call.natRebinds();
    auto moved = call.talk(100);
    std::printf("%-10s after the NAT moved the far end: longest gap %ld ms in, %ld ms out\n", what,
                longestGapMs(moved.byUs), longestGapMs(moved.byFarEnd));
    EXPECT_TRUE(moved.byUs.back()) << what;
    EXPECT_TRUE(moved.byFarEnd.back()) << what;
    EXPECT_LE(longestGapMs(moved.byUs), 1200) << what;
  }
}

}  // namespace
}  // namespace tesk::media
