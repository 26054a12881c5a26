// The outgoing call against a raw far end that answers: an answer that crosses the hang-up, and an answer
// whose ACK cannot go out.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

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

Context limit() { return Context::background().withTimeout(30s); }

// A phone that is not registered, with a UDP dialog layer of its own on loopback, calling a raw far end.
// Names other than addresses lead where `names` says, and every look-up is counted.
struct AnsweredDialler {
  ManualClock clock;
  CallRig rig{&clock};
  std::shared_ptr<sip::UserAgent> ua;
  std::shared_ptr<sip::DialogLayer> layer;
  RawPeer far;
  std::mutex mu;
  std::vector<std::string> lookups;  // "name transport"
  std::map<std::string, sip::NetAddress> names;

  AnsweredDialler() {
    sip::UserAgentConfig c{"1001", "127.0.0.1", std::nullopt, sip::testing::kFastTimers};
    c.resolve = [this](const Context&, const std::string& host, std::uint16_t port,
                       sip::Transport t) -> Result<std::vector<sip::NetAddress>> {
      boost::system::error_code notAnAddress;
      auto ip = boost::asio::ip::make_address(host, notAnAddress);
      if (!notAnAddress) return std::vector<sip::NetAddress>{{ip, port ? port : std::uint16_t(5060)}};
      std::lock_guard lk(mu);
      lookups.push_back(host + " " + std::string(sip::transportName(t)));
      auto it = names.find(host);
      if (it == names.end()) return fail(ErrorKind::HostNotFound, "no such host " + host);
      return std::vector<sip::NetAddress>{it->second};
    };
    ua = *sip::UserAgent::create(c);
    config::Settings s = config::Defaults();
    s.Account.Enabled = false;
    s.Account.NoAnswerTimeout = 0;
    rig.phone->Configure(s);
    sip::DialogOptions o;
    o.transport.bindHost = "127.0.0.1";
    layer = sip::DialogLayer::create(ua, o, {media::defaultCodecs()});
  }
  ~AnsweredDialler() {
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
  std::vector<std::string> looked() {
    std::lock_guard lk(mu);
    return lookups;
  }
};

// Waits (generously) until the call is in this state.
bool reaches(const Call& c, const std::string& state) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (c.State() == state) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

// We hang up while it rings; the callee's 200 comes 0 to 100 ms after our CANCEL, or, when nothing came to
// cancel on, after the hang-up. The call is gone by then; the callee still gets its ACK and a BYE.
TEST(AnsweredDial, AnswerCrossingTheHangUpIsAcknowledgedAndEnded) {
  struct Case {
    int provisional;
    std::chrono::milliseconds after;
  } cases[] = {{180, 0ms}, {180, 100ms}, {100, 50ms}, {0, 0ms}};
  for (const auto& c : cases) {
    const std::string name = "provisional " + std::to_string(c.provisional) + ", 200 after " +
                             std::to_string(c.after.count()) + " ms";
    AnsweredDialler d;
    auto call = d.call();
    std::thread dialling([&] { call->dial(*d.layer, d.target()); });
    auto invite = d.far.expect("INVITE", 10s);
    ASSERT_TRUE(invite) << name;
    if (c.provisional) d.far.send(rawAnswer(*invite, c.provisional, "Ringing", d.far));
    if (c.provisional == 180) ASSERT_TRUE(reaches(*call, "early")) << name;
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
    Message ok = rawAnswer(*invite, 200, "OK", d.far);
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
TEST(AnsweredDial, AnswerWhoseAckCannotGoOutIsEndedWithAByeAndItsCause) {
  AnsweredDialler d;
  {
    // A port nothing listens on.
    RawPeer gone;
    d.names["answer.test"] = sip::NetAddress{boost::asio::ip::make_address("127.0.0.1"), gone.port()};
  }
  auto call = d.call();
  std::thread dialling([&] { call->dial(*d.layer, d.target()); });
  auto invite = d.far.expect("INVITE", 10s);
  ASSERT_TRUE(invite);
  Message ok = rawAnswer(*invite, 200, "OK", d.far);
  ok.setHeader("Contact", "<sip:2000@answer.test:5099;transport=tcp>");
  ok.setBody(plainSdp(40000), "application/sdp");
  d.far.send(ok);
  dialling.join();
  EXPECT_EQ(call->State(), "ended");
  EXPECT_EQ(call->Info().Cause, "Atendida, mas o endereço da resposta não pôde ser alcançado");
  EXPECT_EQ(d.looked(), (std::vector<std::string>{"answer.test tcp", "answer.test tcp"}))
      << "the ACK, then the BYE, each to the answer's address over TCP";
}
