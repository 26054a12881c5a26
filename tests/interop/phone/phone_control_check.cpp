// The phone core's call controls against the rig: hold and resume, DTMF by RTP events and by INFO, the
// INFO's digest retry, a refused hold, switching calls, blind and attended transfers, and the shutdown. The far
// ends are sipp scenarios and linphone-daemon peers behind Kamailio. Skipped outside tests/peers/run.sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/user_error_text.hpp"
#include "call_rig.hpp"
#include "far_end_rtp.hpp"
#include "kit.hpp"
#include "played_tone.hpp"
#include "rtp_sprayer.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::CallRig;
using tesk::phone::testing::dropRegistrations;
using tesk::phone::testing::env;
using tesk::phone::testing::insideRig;
using tesk::phone::testing::kNotRun;
using tesk::phone::testing::kamcmd;
using tesk::phone::testing::Linphone;
using tesk::phone::testing::RtpSniffer;
using tesk::phone::testing::RtpSprayer;
using tesk::phone::testing::run;

namespace {

constexpr int kRtpMin = 31000;
constexpr int kRtpMax = 31098;

bool registered(const std::string& user) { return kamcmd("ul.dump").find("sip:" + user + "@") != std::string::npos; }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The realm of Kamailio's challenges to our REGISTER (its To domain): the account's server's.
std::string serverRealm() { return " -set realm " + env("SIP_DOMAIN", "127.0.0.1"); }

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Our phone, registered as 1001 over UDP, its audio on the null backend with a 1 kHz microphone tone;
// remembers when its playback last carried the far end's tone loud.
struct KitPhone {
  std::atomic<int64_t> lastLoud{0};
  CallRig rig;
  config::Settings s = config::Defaults();

  // farHz: the far end's tone, which hearing() listens for (0 for a check that does not listen).
  explicit KitPhone(double farHz = 0) {
    config::Audio a = config::Defaults().Audio;
    a.EchoSuppression = false;
    a.NoiseGate = false;
    rig.engine.Configure(a);
    rig.feedMicrophoneTone();
    tesk::phone::testing::watchPlayedTone(rig, farHz, [this, farHz](int peak, double share) {
      if (farHz > 0 && peak > 1000 && share > 0.5) lastLoud = nowMs();
    });
    s.Account.Username = "1001";
    s.Account.Password = env("SIP_PASSWORD", "secret");
    s.Account.Domain = env("SIP_DOMAIN", "127.0.0.1");
    s.Account.Server = env("SIP_PROXY", "127.0.0.1") + ":" + env("SIP_UDP_PORT", "5060");
    s.Account.RegisterExpires = 120;
    s.Network.RTPPortMin = kRtpMin;
    s.Network.RTPPortMax = kRtpMax;
    s.Calls.RecordCalls = false;
    dropRegistrations("1001");
    rig.phone->Configure(s);
  }

  Phone& phone() { return *rig.phone; }
  bool online() {
    return eventually([&] { return phone().Status().State == "online"; });
  }
  void dtmfMode(const std::string& mode) {
    s.Calls.DTMFMode = mode;
    phone().Configure(s);  // no new connection: the DTMF mode is read at each digit
  }
  std::string state(const std::string& id) {
    auto c = phone().get(id);
    return c ? c->State() : "gone";
  }
  // Dials number and waits until the call is connected; its identifier, empty when it failed.
  std::string dial(const std::string& number) {
    auto id = phone().Dial(number);
    if (!id) return {};
    return eventually([&] { return state(*id) == "active"; }) ? *id : "";
  }
  // Whether our playback carried the far end's tone within the last `within`.
  bool hearing(std::chrono::milliseconds within = 300ms) { return nowMs() - lastLoud.load() < within.count(); }
  std::vector<std::string> texts(const std::string& event) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : rig.events.all()) {
      if (name == event && payload.is_string()) out.push_back(payload.get<std::string>());
    }
    return out;
  }
  size_t count(const std::string& event) {
    size_t n = 0;
    for (const auto& e : rig.events.all()) n += e.first == event;
    return n;
  }
};

// A sipp scenario running in the background as a UAS registered for user; its exit status and message trace.
class SippUas {
 public:
  SippUas(const std::string& scenario, const std::string& user, int port, const std::string& args) : user_(user) {
    trace_ = env("TESK_RIG_WORK", "/tmp") + "/sipp/" + user + "-" + std::to_string(port) + ".msg";
    std::remove(trace_.c_str());
    std::string kit = env("TESK_RIG");
    done_ = std::async(std::launch::async, [=, trace = trace_] {
      return run("bash \"" + kit + "/sipp/run.sh\" \"" + scenario + "\" -p " + std::to_string(port) + " " + args +
                 " -trace_msg -message_file \"" + trace + "\" >/dev/null 2>&1; echo rc=$?");
    });
    std::this_thread::sleep_for(300ms);  // its socket is open before Kamailio routes a call to it
    std::string proxy = env("SIP_PROXY", "127.0.0.1") + ":" + env("SIP_UDP_PORT", "5060");
    registered_ = run("bash \"" + kit + "/sipp/run.sh\" reg_client -set user " + user + " -set cport " +
                      std::to_string(port) + " -au " + user + " -ap " + env("SIP_PASSWORD", "secret") + " " + proxy +
                      " -p " + std::to_string(port + 1) + " -m 1 -timeout 8s -timeout_error >/dev/null 2>&1; echo rc=$?")
                      .find("rc=0") != std::string::npos;
  }
  ~SippUas() {
    if (done_.valid()) done_.wait();
    dropRegistrations(user_);
  }
  bool registered() const { return registered_; }
  // Waits for the scenario's end: true when every call passed.
  bool passed(std::chrono::seconds limit = 30s) {
    if (!done_.valid()) return result_;
    if (done_.wait_for(limit) != std::future_status::ready) return false;
    result_ = done_.get().find("rc=0") != std::string::npos;
    return result_;
  }
  std::string trace() const { return readFile(trace_); }

 private:
  std::string user_;
  std::string trace_;
  std::future<std::string> done_;
  bool registered_ = false;
  bool result_ = false;
};

// The telephone keys a linphone peer reported receiving ("Event-type: receiving-tone" records of its daemon).
std::string linphoneKeys(const std::string& user) {
  std::istringstream out(readFile(env("TESK_RIG_WORK", "/tmp") + "/linphone/" + user + "/" + user + ".out"));
  std::string keys, line;
  bool tone = false;
  while (std::getline(out, line)) {
    if (line.find("Event-type:") != std::string::npos) tone = line.find("receiving-tone") != std::string::npos;
    if (auto at = line.find("Tone: "); tone && at != std::string::npos) keys += line.substr(at + 6, 1);
  }
  return keys;
}

class KitControl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!insideRig()) GTEST_SKIP() << kNotRun;
  }
};

}  // namespace

// Against sipp: our microphone and one key by RTP events as sipp received them at its SDP's port, hold and
// resume, one key by INFO, a second call that holds the first, switching back, and the shutdown hanging both
// calls up and unregistering.
TEST_F(KitControl, SippHoldDtmfSwitchAndShutdown) {
  // What arrives at sipp's ports; judged at its first call's port, as its own 200 gave it.
  RtpSniffer arrivals(1024, 65535, tesk::phone::testing::PortOf::Destination);
  ASSERT_TRUE(arrivals.ok()) << "a packet socket needs the rig's root namespace";
  SippUas sipp("uas_rtp", "1004", 25074, "-mp 26000 -m 2 -timeout 40s");
  ASSERT_TRUE(sipp.registered());
  KitPhone us;
  ASSERT_TRUE(us.online());
  ASSERT_TRUE(registered("1001"));

  std::string first = us.dial("1004");
  ASSERT_FALSE(first.empty()) << us.state(first);
  auto firstCallPort = [&]() -> tesk::phone::testing::Ports {
    auto ports = tesk::phone::testing::sippSentAudioPorts(sipp.trace());
    if (ports.empty()) return {};
    return {ports.front()};
  };
  auto heard = [&] { return tesk::phone::testing::audioArrived(arrivals.packets(), firstCallPort(), 1000); };
  EXPECT_TRUE(eventually([&] { return heard().carries(50); }, 10s))
      << "our microphone as sipp received it at its SDP's port: " << heard().text();
  EXPECT_FALSE(us.phone().ToggleHold(""));
  EXPECT_EQ(us.state(first), "held");
  EXPECT_EQ(us.phone().ActiveID(), first);
  EXPECT_FALSE(us.phone().ToggleHold(""));
  EXPECT_EQ(us.state(first), "active");

  us.phone().SendDTMF("7", "");
  us.dtmfMode("INFO");
  us.phone().SendDTMF("5", "");
  EXPECT_TRUE(eventually([&] { return tesk::phone::testing::eventsArrived(arrivals.packets(), firstCallPort(), 101) == "7"; },
                         3s))
      << "the events sipp received: " << tesk::phone::testing::eventsArrived(arrivals.packets(), firstCallPort(), 101);
  EXPECT_TRUE(eventually([&] { return sipp.trace().find("Signal=5\r\nDuration=160\r\n") != std::string::npos; }, 3s));

  std::string second = us.dial("1004");  // the first call is held before dialling
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(us.state(first), "held");
  EXPECT_FALSE(us.phone().SwitchTo(first));
  EXPECT_EQ(us.state(second), "held");
  EXPECT_EQ(us.state(first), "active");
  EXPECT_EQ(us.phone().ActiveID(), first);

  us.phone().Shutdown();
  EXPECT_EQ(us.count("ended"), 2u);
  EXPECT_TRUE(us.phone().Calls().empty());
  EXPECT_TRUE(eventually([] { return !registered("1001"); }, 3s)) << kamcmd("ul.dump");
  EXPECT_TRUE(sipp.passed()) << sipp.trace();
  std::string trace = sipp.trace();
  EXPECT_EQ(countOf(trace, "a=sendonly"), 3u) << "one hold, one before dialling, one when switching";
  EXPECT_EQ(countOf(trace, "Content-Type: application/dtmf-relay"), 1u);
  EXPECT_EQ(countOf(trace, "BYE sip:"), 2u);
}

// A sipp far end that challenges the INFO and refuses the hold: the INFO goes again once with the digest, the
// hold answers its status, and the call stays active.
TEST_F(KitControl, SippChallengedInfoAndRefusedHold) {
  std::string dir = std::string(TESK_PHONE_INTEROP_DIR);
  SippUas sipp(dir + "/uas_challenge_refuse.xml", "1004", 25076,
               "-mp 26200 -m 1 -timeout 20s -set user 1001 -set pass " + env("SIP_PASSWORD", "secret") +
                   serverRealm());
  ASSERT_TRUE(sipp.registered());
  KitPhone us;
  ASSERT_TRUE(us.online());
  us.dtmfMode("INFO");
  std::string id = us.dial("1004");
  ASSERT_FALSE(id.empty());

  us.phone().SendDTMF("1", id);
  EXPECT_TRUE(eventually([&] { return countOf(sipp.trace(), "Authorization: Digest") == 1; }, 6s)) << sipp.trace();
  std::this_thread::sleep_for(200ms);  // the 200 to the retried INFO

  Error err = us.phone().ToggleHold(id);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("488"), std::string::npos) << err.text();
  EXPECT_EQ(err.sipStatus(), 488);
  // Told once, in the answer to the click: no error event beside it.
  EXPECT_EQ(userErrorText(err), "a central recusou (SIP 488: mídia não aceita)");
  EXPECT_EQ(us.texts("error"), std::vector<std::string>{});
  EXPECT_EQ(us.state(id), "active");
  EXPECT_EQ(us.phone().ActiveID(), id);

  us.phone().Hangup(id);
  EXPECT_TRUE(sipp.passed()) << sipp.trace();
  std::string trace = sipp.trace();
  EXPECT_EQ(countOf(trace, "INFO sip:"), 2u) << "the INFO and its one retry";
  EXPECT_NE(trace.find("Signal=1\r\nDuration=160\r\n"), std::string::npos);
}

// A far end that challenges every request we send inside the call in the server's realm, on a call we place
// and on one we answer, through Kamailio (which record-routes: our requests go to it): the hold's re-INVITE
// and the BYE each go again once with the account's digest, so the call is held without a word of failure and
// the far end's leg ends with ours.
TEST_F(KitControl, SippChallengesEveryRequestInsideTheCall) {
  struct Case {
    const char* name;
    bool weCall;
  } cases[] = {{"outgoing", true}, {"incoming", false}};
  const std::string dir = std::string(TESK_PHONE_INTEROP_DIR) + "/sipp";
  const std::string password = env("SIP_PASSWORD", "secret");
  const std::string credentials = " -set user 1001 -set pass " + password + serverRealm();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KitPhone us;
    ASSERT_TRUE(us.online());
    std::optional<SippUas> callee;
    std::optional<tesk::phone::testing::Peer> caller;
    const std::string callerTrace = env("TESK_RIG_WORK", "/tmp") + "/sipp/challenge-uac.msg";
    std::string id;
    if (c.weCall) {
      callee.emplace(dir + "/uas_challenge_dialog.xml", "1004", 25080, "-mp 26600 -m 1 -timeout 30s" + credentials);
      ASSERT_TRUE(callee->registered());
      id = us.dial("1004");
    } else {
      us.s.Calls.AutoAnswer = true;
      us.s.Calls.AutoAnswerDelay = 0;
      us.phone().Configure(us.s);
      std::remove(callerTrace.c_str());
      caller.emplace("challenge-uac", "bash \"" + env("TESK_RIG") + "/sipp/run.sh\" \"" + dir +
                                          "/uac_challenge_dialog.xml\" -s 1001 -set from 1003 -au 1003 -ap " +
                                          password + credentials + " " + env("SIP_PROXY", "127.0.0.1") + ":" +
                                          env("SIP_UDP_PORT", "5060") + " -p 25082 -mp 26800 -m 1 -timeout 30s" +
                                          " -trace_msg -message_file \"" + callerTrace + "\"");
      EXPECT_TRUE(eventually([&] {
        id = us.phone().ActiveID();
        return !id.empty() && us.state(id) == "active";
      }));
    }
    ASSERT_FALSE(id.empty());

    Error held = us.phone().ToggleHold(id);
    EXPECT_FALSE(held) << held.text();
    EXPECT_EQ(us.state(id), "held");
    us.phone().Hangup(id);
    const bool passed = c.weCall ? callee->passed() : caller->exitCode(30s) == 0;
    const std::string trace = c.weCall ? callee->trace() : readFile(callerTrace);
    EXPECT_TRUE(passed) << trace << (caller ? caller->output() : "");
    EXPECT_EQ(countOf(trace, "\nAuthorization: Digest"), 3u)
        << "the re-INVITE and the BYE, each once again, and the ACK of the re-INVITE with the same";
    EXPECT_EQ(us.texts("error"), std::vector<std::string>{});
  }
}

// The same far ends, through Kamailio, challenging our hold's re-INVITE, an INFO and the BYE in a realm of their
// own (as one that wants the account's password would): none goes again, no credentials reach the far end, the
// hold fails with a sentence the user can read and the hang-up still ends the call.
TEST_F(KitControl, SippForeignChallengesGetNoCredentials) {
  struct Case {
    const char* name;
    bool weCall;
  } cases[] = {{"outgoing", true}, {"incoming", false}};
  const std::string dir = std::string(TESK_PHONE_INTEROP_DIR) + "/sipp";
  const std::string password = env("SIP_PASSWORD", "secret");
  const std::string sets = " -set realm attacker.example";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KitPhone us;
    ASSERT_TRUE(us.online());
    us.dtmfMode("INFO");
    std::optional<SippUas> callee;
    std::optional<tesk::phone::testing::Peer> caller;
    const std::string callerTrace = env("TESK_RIG_WORK", "/tmp") + "/sipp/foreign-uac.msg";
    std::string id;
    if (c.weCall) {
      callee.emplace(dir + "/uas_challenge_foreign.xml", "1004", 25084, "-mp 27000 -m 1 -timeout 30s" + sets);
      ASSERT_TRUE(callee->registered());
      id = us.dial("1004");
    } else {
      us.s.Calls.AutoAnswer = true;
      us.s.Calls.AutoAnswerDelay = 0;
      us.phone().Configure(us.s);
      std::remove(callerTrace.c_str());
      caller.emplace("foreign-uac", "bash \"" + env("TESK_RIG") + "/sipp/run.sh\" \"" + dir +
                                        "/uac_challenge_foreign.xml\" -s 1001 -set from 1003 -au 1003 -ap " + password +
                                        sets + " " + env("SIP_PROXY", "127.0.0.1") + ":" + env("SIP_UDP_PORT", "5060") +
                                        " -p 25086 -mp 27200 -m 1 -timeout 30s -trace_msg -message_file \"" +
                                        callerTrace + "\"");
      EXPECT_TRUE(eventually([&] {
        id = us.phone().ActiveID();
        return !id.empty() && us.state(id) == "active";
      }));
    }
    ASSERT_FALSE(id.empty());
    auto trace = [&] { return c.weCall ? callee->trace() : readFile(callerTrace); };

    Error held = us.phone().ToggleHold(id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held.kind(), ErrorKind::ForeignChallenge) << held.text();
    EXPECT_EQ(userErrorText(held), "o outro lado pediu a senha da conta, mas não é o servidor da conta; a senha não foi enviada");
    EXPECT_EQ(us.state(id), "active");
    us.phone().SendDTMF("1", id);
    EXPECT_TRUE(eventually([&] { return countOf(trace(), "INFO sip:") == 1; }, 6s)) << trace();
    std::this_thread::sleep_for(300ms);  // the INFO's 401
    us.phone().Hangup(id);
    EXPECT_TRUE(eventually([&] { return us.state(id) == "gone" || us.state(id) == "ended"; }, 5s)) << us.state(id);
    const bool passed = c.weCall ? callee->passed() : caller->exitCode(30s) == 0;
    const std::string all = trace();
    EXPECT_TRUE(passed) << all << (caller ? caller->output() : "");
    // (The Proxy-Authorization of the first INVITE answers Kamailio, the server.)
    EXPECT_EQ(countOf(all, "\nAuthorization:"), 0u) << "credentials went to the far end";
    EXPECT_EQ(countOf(all, "\nBYE sip:") + countOf(all, "\r\nBYE sip:"), 1u) << all;
  }
}

// An off-path sender sprays every port of our range with the call's codec while the sipp far end pauses its RTP
// for 2.5 s mid-call, as silence suppression does: none of our packets go to the sender, and the far end is
// heard again once it resumes.
TEST_F(KitControl, SippPauseLetsNoSprayerTakeTheCall) {
  std::string dir = std::string(TESK_PHONE_INTEROP_DIR);
  SippUas sipp(dir + "/sipp/uas_rtp_pause.xml", "1004", 25078, "-mp 26400 -m 1 -timeout 30s");
  ASSERT_TRUE(sipp.registered());
  KitPhone us(440);  // sipp plays 440 Hz
  ASSERT_TRUE(us.online());
  RtpSprayer sprayer("127.0.0.1", {kRtpMin, kRtpMax}, 0);
  std::string id = us.dial("1004");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(eventually([&] { return us.hearing(); }, 5s)) << "the far end's tone";
  EXPECT_TRUE(eventually([&] { return !us.hearing(500ms); }, 5s)) << "the far end's pause";
  EXPECT_TRUE(eventually([&] { return us.hearing(); }, 6s)) << "the far end back after its pause";
  std::this_thread::sleep_for(1s);  // the far end talking again, the sprayer still at it
  us.phone().Hangup(id);
  EXPECT_TRUE(sipp.passed()) << sipp.trace();
  std::printf("the sprayer sent %llu packets and got %llu of ours\n",
              static_cast<unsigned long long>(sprayer.sent()), static_cast<unsigned long long>(sprayer.received()));
  EXPECT_GT(sprayer.sent(), 10000u);
  EXPECT_EQ(sprayer.received(), 0u) << "our audio went to the sprayer";
}

// Against linphone: hold makes the peer see a pause and our sound stop, resume brings both back; keys by RTP
// events and by INFO reach the peer.
TEST_F(KitControl, LinphoneHoldResumeAndDtmf) {
  Linphone peer("--user 1002 --answer --seconds 30");
  ASSERT_TRUE(peer.await("READY", 120s)) << peer.output();
  KitPhone us(600);  // the peer 1002's tone
  ASSERT_TRUE(us.online());
  std::string id = us.dial("1002");
  ASSERT_FALSE(id.empty()) << peer.output();
  ASSERT_TRUE(eventually([&] { return us.hearing(); }, 5s)) << "the peer's tone";

  EXPECT_FALSE(us.phone().ToggleHold(id));
  EXPECT_TRUE(peer.await("LinphoneCallPausedByRemote", 5s)) << peer.output();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(us.hearing(800ms)) << "our sound is closed on hold";

  EXPECT_FALSE(us.phone().ToggleHold(id));
  EXPECT_EQ(us.state(id), "active");
  EXPECT_TRUE(eventually([&] { return countOf(peer.output(), "LinphoneCallStreamsRunning") >= 2; }, 5s));
  EXPECT_TRUE(eventually([&] { return us.hearing(); }, 5s)) << "the sound returns on resume";

  const std::string before = linphoneKeys("1002");  // the peer's dialogue file keeps earlier runs' keys
  us.phone().SendDTMF("1", id);
  EXPECT_TRUE(eventually([&] { return linphoneKeys("1002") == before + "1"; }, 3s)) << linphoneKeys("1002");
  us.dtmfMode("INFO");
  us.phone().SendDTMF("#", id);
  EXPECT_TRUE(eventually([&] { return linphoneKeys("1002") == before + "1#"; }, 3s)) << linphoneKeys("1002");

  us.phone().Hangup(id);
  EXPECT_TRUE(peer.await("RESULT", 10s));
  EXPECT_NE(peer.output().find("RESULT ok"), std::string::npos) << peer.output();
}

// A blind transfer: the peer we called is referred to a target and calls it. The target is our own account, so
// the referred call rings here, and refusing it lets the peer end at once.
TEST_F(KitControl, LinphoneBlindTransfer) {
  Linphone transferee("--user 1002 --answer --calls 2 --seconds 30");
  ASSERT_TRUE(transferee.await("READY", 120s)) << transferee.output();
  KitPhone us;
  ASSERT_TRUE(us.online());
  std::string id = us.dial("1002");
  ASSERT_FALSE(id.empty()) << transferee.output();

  EXPECT_FALSE(us.phone().Transfer("1001", id));
  EXPECT_EQ(us.texts("info"), std::vector<std::string>{"Transferido para 1001"});
  std::shared_ptr<Call> referred;
  EXPECT_TRUE(eventually([&] {
    for (const auto& c : us.phone().ringing()) {
      if (c->Number == "1002") referred = c;
    }
    return referred != nullptr;
  }, 8s)) << "the transferee calls the target\n" << transferee.output();
  EXPECT_NE(transferee.output().find("LinphoneCallRefered"), std::string::npos) << transferee.output();
  if (referred) us.phone().Reject(referred->ID);
  us.phone().Hangup(id);
  EXPECT_TRUE(transferee.await("RESULT", 10s)) << transferee.output();
}

// Two calls to two peers: switching holds one and resumes the other, then the attended transfer joins them: the
// target takes the transferee's call in place of ours and ends our consultation call.
TEST_F(KitControl, LinphoneSwitchAndAttendedTransfer) {
  Linphone transferee("--user 1002 --answer --calls 2 --seconds 25");
  Linphone target("--user 1003 --answer --calls 2 --seconds 25");
  ASSERT_TRUE(transferee.await("READY", 120s) && target.await("READY", 120s)) << transferee.output() << target.output();
  KitPhone us;
  ASSERT_TRUE(us.online());
  std::string a = us.dial("1002");
  ASSERT_FALSE(a.empty()) << transferee.output();
  std::string b = us.dial("1003");
  ASSERT_FALSE(b.empty()) << target.output();
  EXPECT_EQ(us.state(a), "held");

  EXPECT_FALSE(us.phone().SwitchTo(a));
  EXPECT_EQ(us.state(a), "active");
  EXPECT_EQ(us.state(b), "held");
  EXPECT_TRUE(target.await("LinphoneCallPausedByRemote", 5s)) << target.output();

  EXPECT_FALSE(us.phone().AttendedTransfer(a, b));
  EXPECT_EQ(us.texts("info"), std::vector<std::string>{"Transferência assistida concluída"});
  EXPECT_TRUE(eventually([&] { return us.state(b) == "gone"; }, 8s))
      << "the target ends the replaced call\n" << target.output();
  EXPECT_TRUE(eventually([&] { return countOf(target.output(), "LinphoneCallStreamsRunning") == 2; }, 3s))
      << "the target's second call is the transferee's\n" << target.output();
  EXPECT_EQ(countOf(target.output(), "LinphoneCallIncomingReceived"), 2u) << target.output();
  us.phone().HangupAll();
  EXPECT_TRUE(us.phone().Calls().empty());
}
