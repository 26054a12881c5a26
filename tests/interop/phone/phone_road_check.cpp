// The roads of a call through the phone itself, registered at the rig's Kamailio: dialling and its end
// causes, pickup, and incoming calls with ringing, waiting, do-not-disturb, auto-answer and the caller's
// cancel. The phone runs on a manual clock, so no-answer and auto-answer times pass only when a test moves
// them. Skipped outside tests/peers/run.sh.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "call_rig.hpp"
#include "kit.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using nlohmann::json;
using tesk::phone::testing::awaitUdpPort;
using tesk::phone::testing::CallRig;
using tesk::phone::testing::dropRegistrations;
using tesk::phone::testing::env;
using tesk::phone::testing::insideRig;
using tesk::phone::testing::kNotRun;
using tesk::phone::testing::Linphone;
using tesk::phone::testing::Peer;

namespace {

// Where our sipp stand-ins listen: a callee registered as 1002, callers 1003 and 1004.
constexpr int kCalleePort = 25070;
constexpr int kCallerPort = 25083;
constexpr int kSecondCallerPort = 25084;

std::string kit() { return env("TESK_RIG"); }
std::string proxy() { return env("SIP_PROXY", "127.0.0.1") + ":" + env("SIP_UDP_PORT", "5060"); }
std::string password() { return env("SIP_PASSWORD", "secret"); }
// A sipp scenario of the project's tests, by its path under tests/.
std::string scenario(const char* path) { return env("TESTS_DIR", ".") + "/" + path; }
std::string work(const std::string& file) { return tesk::phone::testing::workFile(file); }

std::string sipp(const std::string& scenarioFile, const std::string& args) {
  return "bash \"" + kit() + "/sipp/run.sh\" \"" + scenarioFile + "\" " + args;
}

// A sipp caller through Kamailio to our 1001, answering Kamailio's 407 as `from`.
std::string caller(const char* scenarioName, const std::string& from, int port, const std::string& extra = "") {
  return sipp(scenario(scenarioName), "-s 1001 -set from " + from + " -au " + from + " -ap " + password() + " " +
                                          proxy() + " -p " + std::to_string(port) + " -mp " +
                                          std::to_string(port + 1000) + " -m 1 -timeout 20s " + extra);
}

config::Settings account() {
  config::Settings s = config::Defaults();
  s.Account.Username = "1001";
  s.Account.Password = password();
  s.Account.Domain = env("SIP_DOMAIN", "127.0.0.1");
  s.Account.Server = proxy();
  s.Account.Transport = "udp";
  s.Account.RegisterExpires = 120;
  return s;
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!insideRig()) GTEST_SKIP() << kNotRun;
    for (const char* user : {"1001", "1002"}) dropRegistrations(user);
    rig = std::make_unique<CallRig>(&clock);
  }
  void TearDown() override {
    if (rig) rig->phone->Disconnect();
    for (const char* user : {"1001", "1002"}) dropRegistrations(user);
  }

  // Registers our phone as 1001 with these settings.
  bool start(config::Settings s = account()) {
    rig->phone->Configure(std::move(s));
    return rig->events.awaitStatus("Disponível");
  }
  // Points Kamailio's 1002 at the sipp callee's port.
  void registerCallee() {
    Peer reg("reg-1002",
             sipp("reg_client", "-set user 1002 -set cport " + std::to_string(kCalleePort) + " -au 1002 -ap " +
                                    password() + " " + proxy() + " -p 25071 -m 1 -timeout 8s"));
    ASSERT_EQ(reg.exitCode(15s), 0) << reg.output();
  }

  std::optional<json> awaitCall(const std::string& id, const std::string& state,
                                std::chrono::milliseconds limit = 10s) {
    return rig->events.awaitWhere(
        "call", [&](const json& p) { return p["id"] == id && p["state"] == state; }, limit);
  }
  std::optional<json> awaitEnded(const std::string& id) {
    return rig->events.awaitWhere(
        "ended", [&](const json& p) { return p["id"] == id; }, 20s);
  }
  std::optional<json> awaitIncoming(const std::string& number) {
    return rig->events.awaitWhere(
        "incoming", [&](const json& p) { return p["number"] == number; }, 20s);
  }
  // An outgoing call placed while registered.
  std::string dial(const std::string& target) {
    auto id = rig->phone->Dial(target);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }

  ManualClock clock;
  std::unique_ptr<CallRig> rig;
};

}  // namespace

TEST_F(Road, OutgoingCallAnsweredByLinphoneAndHungUpHere) {
  Linphone peer("--user 1002 --answer --seconds 30");
  ASSERT_TRUE(peer.await("READY", 120s)) << peer.output();
  ASSERT_TRUE(start());
  std::string id = dial("1002");
  auto calling = awaitCall(id, "calling");
  ASSERT_TRUE(calling);
  EXPECT_EQ((*calling)["direction"], "out");
  EXPECT_EQ((*calling)["number"], "1002");
  ASSERT_TRUE(awaitCall(id, "active", 20s)) << peer.output();
  EXPECT_EQ(rig->phone->ActiveID(), id);
  std::this_thread::sleep_for(3s);  // long enough for the peer to measure audio both ways
  rig->phone->Hangup(id);
  auto ended = awaitEnded(id);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["cause"], "");
  EXPECT_GT((*ended)["answerTime"].get<int64_t>(), 0);
  ASSERT_TRUE(peer.await("RESULT", 30s)) << peer.output();
  EXPECT_NE(peer.output().find("RESULT ok"), std::string::npos) << peer.output();
}

TEST_F(Road, OutgoingRefusalsEndWithTheirCause) {
  ASSERT_TRUE(start());
  registerCallee();
  struct Case {
    int code;
    const char* cause;
  } cases[] = {
      {486, "Ocupado"},
      {404, "Número não encontrado"},
      {480, "Indisponível"},
      {603, "Recusada"},
  };
  for (const auto& c : cases) {
    const std::string code = std::to_string(c.code);
    Peer uas("refuse-" + code, sipp(scenario("interop/phone/sipp/uas_refuse.xml"),
                                    "-p " + std::to_string(kCalleePort) + " -m 1 -timeout 15s -set code " + code));
    ASSERT_TRUE(awaitUdpPort(kCalleePort)) << code;
    std::string id = dial("1002");
    auto ended = awaitEnded(id);
    ASSERT_TRUE(ended) << code;
    EXPECT_EQ((*ended)["cause"], c.cause) << code;
    EXPECT_EQ((*ended)["answerTime"], 0) << code;
    EXPECT_EQ(uas.exitCode(10s), 0) << code << "\n" << uas.output();
  }
}

// Both end a ringing INVITE with a CANCEL on the wire; only the time limit gives a cause.
TEST_F(Road, OutgoingNoAnswerAndHangupWhileRinging) {
  config::Settings s = account();
  s.Account.NoAnswerTimeout = 1;  // the limit is never below 15 s
  ASSERT_TRUE(start(s));
  registerCallee();
  struct Case {
    const char* what;
    bool waitOut;
    const char* cause;
  } cases[] = {
      {"no answer", true, "Sem resposta"},
      {"hang-up while ringing", false, ""},
  };
  for (const auto& c : cases) {
    Peer uas("ring", sipp(scenario("interop/dialog/uas_ring_cancel.xml"),
                          "-p " + std::to_string(kCalleePort) + " -m 1 -timeout 15s"));
    ASSERT_TRUE(awaitUdpPort(kCalleePort)) << c.what;
    std::string id = dial("1002");
    ASSERT_TRUE(awaitCall(id, "early")) << c.what;
    if (c.waitOut) {
      clock.advance(14s);
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(rig->phone->get(id)->State(), "early") << "still within the limit";
      clock.advance(1s);
    } else {
      rig->phone->Hangup(id);
    }
    auto ended = awaitEnded(id);
    ASSERT_TRUE(ended) << c.what;
    EXPECT_EQ((*ended)["cause"], c.cause) << c.what;
    EXPECT_EQ(uas.exitCode(10s), 0) << c.what << ": the callee saw the CANCEL\n" << uas.output();
  }
}

TEST_F(Road, PickupDialsTheCodeAtTheDomain) {
  ASSERT_TRUE(start());
  const int pickupPort = std::atoi(env("PICKUP_PORT", "25095").c_str());
  struct Case {
    const char* extension;
    const char* code;
    const char* name;
  } cases[] = {
      {"", "*8", "Captura do grupo"},
      {" 10-02 ", "**1002", "Captura do ramal 1002"},
  };
  for (const auto& c : cases) {
    // The stand-in refuses any other code, answers after 1 s and waits for our BYE.
    Peer pbx("pickup", sipp("call_pickup", "-p " + std::to_string(pickupPort) + " -mp 26200 -m 1 -timeout 15s"));
    ASSERT_TRUE(awaitUdpPort(pickupPort));
    auto id = rig->phone->Pickup(c.extension);
    ASSERT_TRUE(id) << id.error().text();
    auto calling = awaitCall(*id, "calling");
    ASSERT_TRUE(calling);
    EXPECT_EQ((*calling)["number"], c.code);
    EXPECT_EQ((*calling)["name"], c.name);
    ASSERT_TRUE(awaitCall(*id, "active")) << pbx.output();
    rig->phone->Hangup(*id);
    ASSERT_TRUE(awaitEnded(*id));
    EXPECT_EQ(pbx.exitCode(10s), 0) << c.code << "\n" << pbx.output();
  }
}

TEST_F(Road, IncomingRingsLoudAndTheCallersCancelMakesAMissedCall) {
  ASSERT_TRUE(start());
  Peer uac("cancel-1003", caller("e2e/sipp/ring_cancel.xml", "1003", kCallerPort, "-d 1500"));
  auto in = awaitIncoming("1003");
  ASSERT_TRUE(in) << uac.output();
  EXPECT_EQ((*in)["state"], "ringing");
  EXPECT_EQ((*in)["extra"]["waiting"], false);
  EXPECT_EQ(rig->phone->ringMode(), "loud");
  auto ended = awaitEnded((*in)["id"].get<std::string>());
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["missed"], true);
  EXPECT_EQ((*ended)["rejected"], false);
  EXPECT_EQ(rig->phone->ringMode(), "");
  EXPECT_EQ(uac.exitCode(10s), 0) << uac.output();
}

TEST_F(Road, IncomingSecondCallDuringAConnectedOneBeeps) {
  ASSERT_TRUE(start());
  Peer first("answered-1003",
             caller("interop/phone/sipp/uac_answered.xml", "1003", kCallerPort, "-key hdr 'X-Road: first'"));
  auto in = awaitIncoming("1003");
  ASSERT_TRUE(in) << first.output();
  const std::string firstID = (*in)["id"];
  ASSERT_FALSE(rig->phone->Answer(firstID));
  ASSERT_TRUE(awaitCall(firstID, "active")) << first.output();

  Peer second("cancel-1004", caller("e2e/sipp/ring_cancel.xml", "1004", kSecondCallerPort, "-d 1500"));
  auto waiting = awaitIncoming("1004");
  ASSERT_TRUE(waiting) << second.output();
  EXPECT_EQ((*waiting)["extra"]["waiting"], true);
  EXPECT_EQ(rig->phone->ringMode(), "quiet");
  auto missed = awaitEnded((*waiting)["id"].get<std::string>());
  ASSERT_TRUE(missed);
  EXPECT_EQ((*missed)["missed"], true);
  EXPECT_EQ(rig->phone->ringMode(), "");
  EXPECT_EQ(second.exitCode(10s), 0) << second.output();

  rig->phone->Hangup(firstID);
  ASSERT_TRUE(awaitEnded(firstID));
  EXPECT_EQ(first.exitCode(10s), 0) << "the caller got our BYE\n" << first.output();
}

// A PBX that wants a fixed local port: a codec unticked and the account renamed during a call keep the
// phone registered on that port, and a second caller still reaches it during the call.
TEST_F(Road, IncomingSecondCallAfterSettingsChangesDuringACallOnAFixedPort) {
  config::Settings s = account();
  s.Account.LocalPort = 5077;
  ASSERT_TRUE(start(s));
  Peer first("fixed-1003",
             caller("interop/phone/sipp/uac_answered.xml", "1003", kCallerPort, "-key hdr 'X-Road: fixed'"));
  auto in = awaitIncoming("1003");
  ASSERT_TRUE(in) << first.output();
  const std::string firstID = (*in)["id"];
  ASSERT_FALSE(rig->phone->Answer(firstID));
  ASSERT_TRUE(awaitCall(firstID, "active")) << first.output();

  s.Calls.DisabledCodecs = std::vector<std::string>{"PCMA"};  // the callers offer PCMU only
  rig->phone->Configure(s);
  s.Account.DisplayName = "Recepção";
  rig->phone->Configure(s);

  Peer second("fixed-1004", caller("e2e/sipp/ring_cancel.xml", "1004", kSecondCallerPort, "-d 1500"));
  auto waiting = awaitIncoming("1004");
  ASSERT_TRUE(waiting) << second.output() << rig->events.statusTexts().back();
  EXPECT_EQ((*waiting)["extra"]["waiting"], true);
  ASSERT_TRUE(awaitEnded((*waiting)["id"].get<std::string>()));
  EXPECT_EQ(second.exitCode(10s), 0) << second.output();
  EXPECT_EQ(rig->phone->Status().State, "online") << rig->events.statusTexts().back();
  EXPECT_NE(tesk::phone::testing::kamcmd("ul.dump").find(":5077"), std::string::npos) << "bound on the fixed port";

  rig->phone->Hangup(firstID);
  ASSERT_TRUE(awaitEnded(firstID));
  EXPECT_EQ(first.exitCode(10s), 0) << "the caller got our BYE\n" << first.output();
}

TEST_F(Road, IncomingRefusedUnderDoNotDisturbWithItsCode) {
  config::Settings s = account();
  s.Calls.DoNotDisturb = true;
  s.Calls.DNDResponseCode = 603;
  ASSERT_TRUE(start(s));
  const std::string trace = work("phone-dnd.msg");
  std::remove(trace.c_str());
  Peer uac("dnd-1003",
           caller("interop/phone/sipp/uac_refused.xml", "1003", kCallerPort, "-trace_msg -message_file " + trace));
  auto ended = rig->events.awaitWhere(
      "ended", [](const json& p) { return p["number"] == "1003"; }, 20s);
  ASSERT_TRUE(ended) << uac.output();
  EXPECT_EQ((*ended)["dnd"], true);
  EXPECT_EQ((*ended)["rejected"], true);
  EXPECT_EQ(uac.exitCode(10s), 0) << uac.output();
  std::ifstream messages(trace);
  std::string seen((std::istreambuf_iterator<char>(messages)), std::istreambuf_iterator<char>());
  EXPECT_NE(seen.find("SIP/2.0 603 Do Not Disturb"), std::string::npos) << seen;
  for (const auto& [name, payload] : rig->events.all()) EXPECT_NE(name, "incoming");
}

TEST_F(Road, IncomingAutoAnswerAfterItsDelay) {
  config::Settings s = account();
  s.Calls.AutoAnswer = true;
  s.Calls.AutoAnswerDelay = 3;
  ASSERT_TRUE(start(s));
  Peer uac("auto-1003", caller("interop/phone/sipp/uac_answered.xml", "1003", kCallerPort, "-key hdr 'X-Road: plain'"));
  auto in = awaitIncoming("1003");
  ASSERT_TRUE(in) << uac.output();
  const std::string id = (*in)["id"];
  // The registration refresh and the phone's one timer thread (the no-answer time and the auto-answer delay,
  // armed just after the incoming event).
  clock.awaitWaiters(2);
  std::this_thread::sleep_for(300ms);
  clock.advance(2s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig->phone->get(id)->State(), "ringing") << "not answered before its delay";
  clock.advance(1s);
  ASSERT_TRUE(awaitCall(id, "active")) << uac.output();
  rig->phone->Hangup(id);
  ASSERT_TRUE(awaitEnded(id));
  EXPECT_EQ(uac.exitCode(10s), 0) << uac.output();
}

// The caller's auto-answer request is honoured at once, whatever delay it names.
TEST_F(Road, IncomingAutoAnswerHeaderAnswersAtOnce) {
  ASSERT_TRUE(start());  // auto-answer off, the caller's request allowed (the defaults)
  struct Case {
    const char* from;
    int port;
    const char* header;
  } cases[] = {
      {"1003", kCallerPort, "Call-Info: <sip:127.0.0.1>;answer-after=5"},
      {"1004", kSecondCallerPort, "Alert-Info: <http://127.0.0.1>;info=alert-autoanswer"},
  };
  for (const auto& [from, port, header] : cases) {
    Peer uac("header",
             caller("interop/phone/sipp/uac_answered.xml", from, port, std::string("-key hdr '") + header + "'"));
    auto in = awaitIncoming(from);
    ASSERT_TRUE(in) << header << "\n" << uac.output();
    const std::string id = (*in)["id"];
    ASSERT_TRUE(awaitCall(id, "active")) << header << "\n" << uac.output();
    rig->phone->Hangup(id);
    ASSERT_TRUE(awaitEnded(id));
    EXPECT_EQ(uac.exitCode(10s), 0) << header << "\n" << uac.output();
  }
}

// A carrier that requires preconditions and reliable provisional answers: refused 420 without ringing, its
// retry without them rings and connects; inside the call a request requiring 100rel is refused too,
// and the caller's BYE ends the call.
TEST_F(Road, IncomingRequiringAnExtensionIsRefusedAndItsRetryRings) {
  ASSERT_TRUE(start());
  const std::string trace = work("phone-require.msg");
  std::remove(trace.c_str());
  Peer uac("require-1003", caller("interop/phone/sipp/uac_require_retry.xml", "1003", kCallerPort,
                                  "-trace_msg -message_file " + trace));
  auto in = awaitIncoming("1003");
  ASSERT_TRUE(in) << uac.output();
  const std::string id = (*in)["id"];
  ASSERT_FALSE(rig->phone->Answer(id));
  ASSERT_TRUE(awaitCall(id, "active")) << uac.output();
  ASSERT_TRUE(awaitEnded(id)) << uac.output();
  EXPECT_EQ(uac.exitCode(10s), 0) << uac.output();
  std::ifstream messages(trace);
  std::string seen((std::istreambuf_iterator<char>(messages)), std::istreambuf_iterator<char>());
  EXPECT_NE(seen.find("Unsupported: precondition, 100rel"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Unsupported: 100rel"), std::string::npos) << seen;
  int incoming = 0;
  for (const auto& [name, payload] : rig->events.all()) incoming += name == "incoming";
  EXPECT_EQ(incoming, 1) << "only the retry rings";
}

// Our hold is refused 491 (the far end's own refresh crossed it): the far end's refresh is taken while ours
// waits 2.1 to 4 s on the phone's clock (we made the Call-ID), then ours goes again and the hold succeeds,
// with no error shown.
TEST_F(Road, OutgoingHoldRefusedAsPendingIsRetriedAfterItsWait) {
  ASSERT_TRUE(start());
  registerCallee();
  const std::string trace = work("phone-glare.msg");
  std::remove(trace.c_str());
  Peer uas("glare", sipp(scenario("interop/phone/sipp/uas_hold_491.xml"),
                         "-p " + std::to_string(kCalleePort) + " -mp 26070 -m 1 -timeout 30s -trace_msg -message_file " +
                             trace));
  ASSERT_TRUE(awaitUdpPort(kCalleePort));
  std::string id = dial("1002");
  ASSERT_TRUE(awaitCall(id, "active")) << uas.output();
  std::atomic<int> held{-1};  // 1 once the hold succeeded, 0 when it failed
  std::string holdError;
  std::thread holding([&] {
    Error err = rig->phone->ToggleHold(id);
    holdError = err.text();
    held = err ? 0 : 1;
  });
  // The far end's refresh is answered while ours waits; only time on the phone's clock lets ours go again.
  auto refreshed = [&] {
    std::ifstream messages(trace);
    std::string seen((std::istreambuf_iterator<char>(messages)), std::istreambuf_iterator<char>());
    return seen.find("CSeq: 71 ACK") != std::string::npos;
  };
  for (auto end = std::chrono::steady_clock::now() + 8s; held < 0 && !refreshed() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  auto moved = 0ms;
  for (auto end = std::chrono::steady_clock::now() + 8s; held < 0 && std::chrono::steady_clock::now() < end;) {
    clock.advance(100ms);
    moved += 100ms;
    std::this_thread::sleep_for(10ms);
  }
  holding.join();
  ASSERT_EQ(held, 1) << holdError << "\n" << uas.output();
  EXPECT_GE(moved, 2100ms) << "the retry waited its time";
  EXPECT_EQ(rig->phone->get(id)->State(), "held");
  for (const auto& [name, payload] : rig->events.all()) EXPECT_NE(name, "error") << payload.dump();
  rig->phone->Hangup(id);
  ASSERT_TRUE(awaitEnded(id));
  EXPECT_EQ(uas.exitCode(10s), 0) << uas.output();
}
