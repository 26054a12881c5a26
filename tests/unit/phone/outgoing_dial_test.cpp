// The outgoing INVITE of a call against a silent far end: a plain UDP socket that only listens.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/log.hpp"

#include "call_rig.hpp"
#include "sip/dialog_layer.hpp"
#include "sip/user_agent.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::CallRig;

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

  explicit Dialler(sip::TimerSettings timers = {})
      : ua(*sip::UserAgent::create({"1001", "127.0.0.1", std::nullopt, timers})) {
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
