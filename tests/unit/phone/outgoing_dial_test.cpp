// The outgoing INVITE of a call against a silent far end (a plain UDP socket that only listens), and against
// a raw far end that answers: an answer that crosses the hang-up, an answer whose ACK cannot go out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"

#include "../sip_dialog/peers.hpp"
#include "call_rig.hpp"
#include "sip/dialog_layer.hpp"
#include "sip/transport.hpp"
#include "sip/user_agent.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::CallRig;
using tesk::sip::testing::plainSdp;
using tesk::sip::testing::rawAnswer;
using tesk::sip::testing::RawPeer;

namespace {

class SilentFarEnd {
 public:
  SilentFarEnd() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentFarEnd() { close(fd_); }
  uint16_t port() const { return port_; }
  // The first datagram within the wait, empty when none came.
  std::string receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    char buf[65536];
    auto n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A phone that is not registered, with a UDP dialog layer of its own on loopback (its transactions on the
// given timers).
struct Dialler {
  ManualClock clock;
  CallRig rig{&clock};
  std::shared_ptr<sip::UserAgent> ua;
  std::shared_ptr<sip::DialogLayer> layer;
  SilentFarEnd far;

  explicit Dialler(sip::TimerSettings timers = {}, decltype(sip::UserAgentConfig::resolve) resolve = {})
      : ua(*sip::UserAgent::create({"1001", "127.0.0.1", std::nullopt, timers, std::move(resolve)})) {
    config::Settings s = config::Defaults();
    s.Account.Enabled = false;
    s.Account.NoAnswerTimeout = 0;
    rig.phone->Configure(s);
    sip::DialogOptions o;
    o.transport.bindHost = "127.0.0.1";
    layer = sip::DialogLayer::create(ua, o, {media::defaultCodecs()});
  }
  ~Dialler() {
    layer->close();
    ua->close();
  }
  std::shared_ptr<Call> call() {
    auto c = Call::create(*rig.phone, "out", "2000", "");
    c->setState("calling");
    rig.phone->addCall(c);
    return c;
  }
  sip::Uri target() const { return sip::Uri::sip("2000", "127.0.0.1", far.port()); }
};

// Waits (generously) until the call is in this state.
bool reaches(const Call& c, const std::string& state) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (c.State() == state) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A dialler of a raw far end that answers. Names other than addresses lead where `names` says, and every
// look-up is counted.
struct AnsweredDialler {
  std::mutex mu;
  std::vector<std::string> lookups;  // "name transport"
  std::map<std::string, sip::NetAddress> names;
  // The name leads to a loopback port nothing listens on.
  void nameUnreachable(const std::string& name) {
    RawPeer gone;
    names[name] = sip::NetAddress{boost::asio::ip::make_address("127.0.0.1"), gone.port()};
  }
  Dialler dialler{{},  // RFC 3261 timers: a 2xx can come for 32 s
                  [this](const Context&, const std::string& host, std::uint16_t port,
                         sip::Transport t) -> Result<std::vector<sip::NetAddress>> {
                    boost::system::error_code notAnAddress;
                    auto ip = boost::asio::ip::make_address(host, notAnAddress);
                    if (!notAnAddress) return std::vector<sip::NetAddress>{{ip, port ? port : std::uint16_t(5060)}};
                    std::lock_guard lk(mu);
                    lookups.push_back(host + " " + std::string(sip::transportName(t)));
                    auto it = names.find(host);
                    if (it == names.end()) return fail(ErrorKind::HostNotFound, "no such host " + host);
                    return std::vector<sip::NetAddress>{it->second};
                  }};
  RawPeer far;

  std::shared_ptr<Call> call() { return dialler.call(); }
  void dial(Call& c) { c.dial(*dialler.layer, sip::Uri::sip("2000", "127.0.0.1", far.port())); }
  std::vector<std::string> looked() {
    std::lock_guard lk(mu);
    return lookups;
  }
};

}  // namespace

TEST(OutgoingDial, HangupBeforeTheInviteSendsNothing) {
  Dialler d;
  auto c = d.call();
  c->Hangup();  // nothing to cancel yet: only marks the call
  c->dial(*d.layer, d.target());
  EXPECT_EQ(c->State(), "ended");
  EXPECT_EQ(c->Info().Cause, "");
  EXPECT_EQ(d.far.receive(300ms), "");
}

// The limit is counted on the phone's clock: 15 s at least, then the call ends without an answer.
TEST(OutgoingDial, NoResponseWithinTheLimitEndsWithoutAnswer) {
  Dialler d;
  auto c = d.call();
  std::thread dialling([&] { c->dial(*d.layer, d.target()); });
  EXPECT_NE(d.far.receive(5s).find("INVITE sip:2000@127.0.0.1"), std::string::npos);
  d.clock.awaitWaiters(1);
  d.clock.advance(14s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c->State(), "calling");
  d.clock.advance(1s);
  dialling.join();
  EXPECT_EQ(c->State(), "ended");
  EXPECT_EQ(c->Info().Cause, "Sem resposta");
}

// A far end that never answers: the INVITE's transaction times out (RFC 3261 Timer B, 64*T1), which counts as
// a 408, and the call ends "Sem resposta" with the failure in the log.
TEST(OutgoingDial, SilentFarEndEndsWithoutAnswerAndIsLogged) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  log::setSink([&](const std::string& line) {
    std::lock_guard lk(linesMu);
    lines.push_back(line);
  });
  Dialler d(sip::TimerSettings{10ms, 40ms, 50ms});  // Timer B after 640 ms
  auto c = d.call();
  c->dial(*d.layer, d.target());  // the limit on the phone's clock stays far off
  log::setSink({});
  EXPECT_EQ(c->State(), "ended");
  EXPECT_EQ(c->Info().Cause, "Sem resposta");
  std::lock_guard lk(linesMu);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("chamada não completada") != std::string::npos &&
                                   l.find("no answer to INVITE") != std::string::npos;
                          }),
            1);
}

// We hang up while it rings; the callee's 200 comes 0 to 100 ms after our CANCEL, or, when nothing came to
// cancel on, after the hang-up. The call is gone by then; the callee still gets its ACK and a BYE.
TEST(OutgoingDial, AnswerCrossingTheHangUpIsAcknowledgedAndEnded) {
  struct Case {
    int provisional;
    std::chrono::milliseconds after;
  } cases[] = {{180, 0ms}, {180, 100ms}, {100, 50ms}, {0, 0ms}};
  for (const auto& c : cases) {
    const std::string name = "provisional " + std::to_string(c.provisional) + ", 200 after " +
                             std::to_string(c.after.count()) + " ms";
    AnsweredDialler d;
    auto call = d.call();
    std::thread dialling([&] { d.dial(*call); });
    auto invite = d.far.expect("INVITE", 10s);
    ASSERT_TRUE(invite) << name;
    if (c.provisional) d.far.send(rawAnswer(*invite, c.provisional, "Ringing", d.far));
    if (c.provisional == 180) {
      ASSERT_TRUE(reaches(*call, "early")) << name;
    }
    if (c.provisional == 100) std::this_thread::sleep_for(20ms);  // taken in, most likely: either way it cancels
    call->Hangup();
    if (c.provisional) {
      auto cancel = d.far.expect("CANCEL", 10s);
      ASSERT_TRUE(cancel) << name;
      d.far.send(rawAnswer(*cancel, 200, "OK", d.far));
    }
    dialling.join();
    EXPECT_EQ(call->State(), "ended") << name;
    call.reset();  // the phone lets the call go
    std::this_thread::sleep_for(c.after);
    sip::Message ok = rawAnswer(*invite, 200, "OK", d.far);
    ok.setBody(plainSdp(40000), "application/sdp");
    d.far.send(ok);
    auto ack = d.far.expect("ACK", 10s);
    ASSERT_TRUE(ack) << name << ": the 200 is acknowledged";
    EXPECT_EQ(ack->to()->tag(), "rawtag") << name;
    auto bye = d.far.expect("BYE", 10s);
    ASSERT_TRUE(bye) << name << ": and its call ended";
    EXPECT_EQ(bye->callId(), invite->callId()) << name;
    d.far.send(rawAnswer(*bye, 200, "OK", d.far));
  }
}

// The 200 names a TCP address that cannot be reached: its ACK cannot go out. The BYE is tried the same way,
// and the user reads that the answer's address could not be reached (not "no answer").
TEST(OutgoingDial, AnswerWhoseAckCannotGoOutIsEndedWithAByeAndItsCause) {
  AnsweredDialler d;
  d.nameUnreachable("answer.test");
  auto call = d.call();
  std::thread dialling([&] { d.dial(*call); });
  auto invite = d.far.expect("INVITE", 10s);
  ASSERT_TRUE(invite);
  sip::Message ok = rawAnswer(*invite, 200, "OK", d.far);
  ok.setHeader("Contact", "<sip:2000@answer.test:5099;transport=tcp>");
  ok.setBody(plainSdp(40000), "application/sdp");
  d.far.send(ok);
  dialling.join();
  EXPECT_EQ(call->State(), "ended");
  EXPECT_EQ(call->Info().Cause, "Atendida, mas o endereço da resposta não pôde ser alcançado");
  EXPECT_EQ(d.looked(), (std::vector<std::string>{"answer.test tcp", "answer.test tcp"}))
      << "the ACK, then the BYE, each to the answer's address over TCP";
}

// The far end answers our hold with a 200 whose Contact (a TCP address that cannot be reached) the ACK must
// go to. It would repeat that 200 and then end the call itself: the call ends here, the BYE tried the same
// way, and the user reads why.
TEST(OutgoingDial, AnswerToOurHoldWhoseAckCannotGoOutEndsTheCallWithAByeAndItsCause) {
  AnsweredDialler d;
  d.nameUnreachable("answer.test");
  auto call = d.call();
  std::thread dialling([&] { d.dial(*call); });
  auto invite = d.far.expect("INVITE", 10s);
  ASSERT_TRUE(invite);
  sip::Message ok = rawAnswer(*invite, 200, "OK", d.far);
  ok.setBody(plainSdp(40000), "application/sdp");
  d.far.send(ok);
  ASSERT_TRUE(d.far.expect("ACK", 10s));
  ASSERT_TRUE(reaches(*call, "active"));

  std::thread holding([&] { (void)call->hold(true); });
  auto hold = d.far.expect("INVITE", 10s);
  if (hold) {
    sip::Message held = rawAnswer(*hold, 200, "OK", d.far);
    held.setHeader("Contact", "<sip:2000@answer.test:5099;transport=tcp>");
    held.setBody(plainSdp(40000, "recvonly"), "application/sdp");
    d.far.send(held);
  }
  holding.join();
  EXPECT_TRUE(hold);
  EXPECT_TRUE(reaches(*call, "ended")) << "the call is not left waiting for the far end's BYE";
  EXPECT_EQ(call->Info().Cause, "Atendida, mas o endereço da resposta não pôde ser alcançado");
  EXPECT_EQ(d.looked(), (std::vector<std::string>{"answer.test tcp", "answer.test tcp"}))
      << "the ACK, then the BYE, each to the answer's address over TCP";
  if (call->State() != "ended") call->Hangup();
  dialling.join();
}
