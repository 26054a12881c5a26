// Registration attempts that a newer one replaces at an awkward moment, and a SIP trace whose output is stuck.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "registration_rig.hpp"
#include "scripted_registrar.hpp"
#include "sip/trace.hpp"
#include "stuck_stderr.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::account;
using tesk::phone::testing::ScriptedRegistrar;
using Rig = tesk::phone::testing::RegistrationRig;
using Answer = ScriptedRegistrar::Answer;
using tesk::sip::testing::StuckStandardError;

namespace {

// Counts the registration tasks' passes through each hook point and holds a chosen pass there until released.
class HookLatch {
 public:
  // The n-th pass through `point` (from 1) waits in the hook until release().
  HookLatch(std::string point, int n) : holdPoint_(std::move(point)), holdPass_(n) {}

  std::function<void(std::string_view)> hook() {
    return [this](std::string_view point) {
      std::unique_lock lk(mu_);
      int pass = ++passes_[std::string(point)];
      cv_.notify_all();
      if (point == holdPoint_ && pass == holdPass_) cv_.wait(lk, [&] { return released_; });
    };
  }
  // Waits until `point` has been reached n times; false after 10 s.
  bool awaitPasses(const std::string& point, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return passes_[point] >= n; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> passes_;
  std::string holdPoint_;
  int holdPass_;
  bool released_ = false;
};

std::string contactOf(const sip::Message& m) { return std::string(m.header("Contact").value_or("")); }

}  // namespace

// Its binding is removed by the Disconnect that replaced it (the server holds it, and nothing else would
// remove it), before the newer attempt registers; nothing else of the replaced attempt shows.
TEST(RegistrationRace, AnAttemptReplacedRightAfterItsRegisterSucceededOnlyLosesItsBinding) {
  ScriptedRegistrar registrar([](const sip::Message&, int) { return Answer{}; });
  HookLatch latch("registered", 1);
  Rig rig(8s, latch.hook());
  rig.phone->Configure(account(registrar.domain()));
  // The first attempt's REGISTER has succeeded; it is held before it records the registration.
  ASSERT_TRUE(latch.awaitPasses("registered", 1));
  rig.phone->Reconnect();
  ASSERT_TRUE(rig.events.awaitStatus("Disponível"));
  latch.release();
  ASSERT_TRUE(latch.awaitPasses("ended", 1));  // the replaced attempt is gone; the newer one still runs

  EXPECT_EQ(rig.events.statusTexts(), (std::vector<std::string>{"Conectando…", "Conectando…", "Disponível"}));
  rig.phone->Disconnect();
  ASSERT_TRUE(registrar.awaitRequests(4));
  auto requests = registrar.requests();
  std::vector<std::string> expires;
  for (const auto& r : requests) expires.emplace_back(r.header("Expires").value_or(""));
  EXPECT_EQ(expires, (std::vector<std::string>{"600", "0", "600", "0"}));
  EXPECT_EQ(contactOf(requests[1]), contactOf(requests[0]));
  // The binding that the last Disconnect removes is the newer attempt's, through its own user agent.
  EXPECT_EQ(contactOf(requests[3]), contactOf(requests[2]));
}

// A quit (or any Disconnect) while the REGISTER is on its way, its answer not yet back: the server may well
// have bound the contact, and nothing would remove it. On a slow path this is the common case at a quick quit.
TEST(RegistrationRace, ADisconnectWhileTheRegisterIsOnItsWayRemovesTheBindingItMayHaveMade) {
  for (bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "Shutdown" : "Disconnect");
    ScriptedRegistrar registrar([](const sip::Message& req, int) {
      if (req.header("Expires").value_or("") == "0") return Answer{};
      Answer held;  // the answer is on its way back
      held.silent = true;
      return held;
    });
    Rig rig;
    rig.phone->Configure(account(registrar.domain()));
    ASSERT_TRUE(registrar.awaitRequests(1));
    if (shutdown) {
      rig.phone->Shutdown();
    } else {
      rig.phone->Disconnect();
    }
    ASSERT_TRUE(registrar.awaitRequests(2)) << "no un-REGISTER";
    auto requests = registrar.requests();
    EXPECT_EQ(requests[1].header("Expires").value_or(""), "0");
    EXPECT_EQ(requests[1].callId(), requests[0].callId());
    EXPECT_EQ(contactOf(requests[1]), contactOf(requests[0]));
    EXPECT_GT(requests[1].cseq()->number, requests[0].cseq()->number);
  }
}

TEST(RegistrationRace, AnAttemptFailingWhileItIsBeingUnregisteredNeitherCountsNorShowsTheFailure) {
  std::mutex m;
  std::condition_variable cv;
  bool answerUnregister = false;
  ScriptedRegistrar registrar([&](const sip::Message& req, int index) {
    if (req.header("Expires").value_or("") == "0") {
      // Holds the phone's Disconnect in its unregister, before it cancels the old attempt.
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return answerUnregister; });
      return Answer{};
    }
    return index == 1 ? Answer{500, "Server Internal Error"} : Answer{};
  });
  HookLatch latch("none", 0);
  Rig rig(1s, latch.hook());
  rig.phone->Configure(account(registrar.domain()));
  ASSERT_TRUE(rig.events.awaitStatus("Disponível"));
  rig.clock.awaitWaiters(1);
  rig.clock.advance(30s);  // the refresh fails; the attempt pauses before its second try
  ASSERT_TRUE(registrar.awaitRequests(2));
  rig.clock.awaitWaiters(1);

  std::thread reconnect([&] { rig.phone->Reconnect(); });
  ASSERT_TRUE(registrar.awaitRequests(3));  // the unregister is out and held
  rig.clock.advance(2s);                    // the second try cannot even send: the unregister has the turn
  ASSERT_TRUE(latch.awaitPasses("kept", 1));
  std::this_thread::sleep_for(200ms);  // room for a wrong failure report to show
  {
    std::lock_guard lk(m);
    answerUnregister = true;
  }
  cv.notify_all();
  reconnect.join();
  ASSERT_TRUE(rig.events.awaitStatus("Disponível", 2));
  ASSERT_TRUE(latch.awaitPasses("ended", 1));

  // The new attempt starts afresh: the old one's failure neither counted nor showed.
  EXPECT_EQ(rig.events.statusTexts(),
            (std::vector<std::string>{"Conectando…", "Disponível", "Conectando…", "Disponível"}));
}

namespace {

std::string inviteTo(int phonePort, int fromPort) {
  std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 40000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
  std::string local = "127.0.0.1:" + std::to_string(fromPort);
  return "INVITE sip:1001@127.0.0.1:" + std::to_string(phonePort) + " SIP/2.0\r\n" +
         "Via: SIP/2.0/UDP " + local + ";branch=z9hG4bK-stuck-trace;rport\r\n" +
         "Max-Forwards: 70\r\n"
         "From: \"Caller\" <sip:2000@127.0.0.1>;tag=caller1\r\n"
         "To: <sip:1001@127.0.0.1>\r\n"
         "Call-ID: stuck-trace-call\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:2000@" + local + ">\r\n"
         "Content-Type: application/sdp\r\n"
         "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

}  // namespace

TEST(TraceOutputStuck, RefreshesAndAnIncomingCallGoOn) {
  StuckStandardError stderrStuck;
  ASSERT_TRUE(stderrStuck.stuck());
  ScriptedRegistrar registrar([](const sip::Message&, int) { return Answer{}; });
  Rig rig;
  struct ReleaseBeforeThePhoneGoes {
    StuckStandardError& s;
    ~ReleaseBeforeThePhoneGoes() { s.release(); }
  } releaseFirst{stderrStuck};

  config::Settings settings = account(registrar.domain());
  settings.App.DebugSIP = true;
  rig.phone->Configure(settings);
  ASSERT_TRUE(sip::traceEnabled());
  ASSERT_TRUE(rig.events.awaitStatus("Disponível"));
  // Log records share the stuck output with the trace; writing them must not wait for it either.
  for (int i = 0; i < 2000; ++i) log::warn("saída de erro travada", "registro", i);
  for (size_t refresh = 1; refresh <= 3; ++refresh) {
    rig.clock.awaitWaiters(1);
    rig.clock.advance(30s);
    ASSERT_TRUE(registrar.awaitRequests(1 + refresh)) << "refresh " << refresh;
  }

  auto contact = registrar.requests().front().contact();
  ASSERT_TRUE(contact);
  registrar.send(inviteTo(contact->uri.port.value_or(5060), registrar.port()), contact->uri.port.value_or(5060));
  ASSERT_TRUE(rig.events.awaitEvent("incoming"));
  EXPECT_TRUE(registrar.awaitResponse(180));
  rig.phone->Reject("");
  EXPECT_TRUE(registrar.awaitResponse(486));
  EXPECT_EQ(rig.phone->Status().Text, "Disponível");
}
