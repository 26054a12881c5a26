// The whole phone core on a WebRTC account against the rig's browser (headless Chromium with JsSIP,
// registered over WSS at Kamailio): calls both ways with audio both ways, a hang-up from either side, and
// one call that goes through hold, resume, DTMF and a blind transfer. Skipped outside tests/peers/run.sh.
// PHONE_SIP_TRACE=1 writes the phone's SIP messages to standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_rig.hpp"
#include "far_end_rtp.hpp"
#include "kit.hpp"
#include "media/webrtc/webrtc_media.hpp"
#include "played_tone.hpp"
#include "sip/invite_client.hpp"
#include "sip/invite_server.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::CallRig;
using tesk::phone::testing::dropRegistrations;
using tesk::phone::testing::env;
using tesk::phone::testing::insideRig;
using tesk::phone::testing::kNotRun;
using tesk::phone::testing::run;

namespace {

// Our microphone's tone, which the browser must hear, and the browser's, which we must hear.
constexpr const char* kOurToneHz = "1000";
constexpr double kBrowserHz = 660;

// The rig's browser peer (webrtc/peer.mjs) in a process group of its own, its output collected.
class Browser {
 public:
  explicit Browser(std::vector<std::string> args) {
    args.insert(args.begin(), {"node", env("TESK_RIG") + "/webrtc/peer.mjs", "--ws", env("SIP_WSS_URL"), "--tone", kOurToneHz,
                                "--send-tone", std::to_string(static_cast<int>(kBrowserHz))});
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(fd);
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }

  // Ends the peer if it is still running: SIGTERM lets it close Chromium, SIGKILL follows.
  ~Browser() {
    if (pid_ > 0 && !exited_) {
      kill(-pid_, SIGTERM);
      if (!waitExit(5s)) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  bool await(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return out_.find(text) != std::string::npos; });
  }

  std::string output() {
    std::lock_guard lk(mu_);
    return out_;
  }

  // The payload type of telephone-event/8000 in the browser's own SDP; -1 when it has none.
  int eventPayloadType() {
    auto out = output();
    auto at = out.find("telephone-event/8000 on ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 24);
  }

  // The peer's exit status once it has ended by itself; -1 when it did not within limit.
  int finish(std::chrono::seconds limit) {
    if (!waitExit(limit)) return -1;
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, 2s, [&] { return closed_; });
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  bool waitExit(std::chrono::milliseconds limit) {
    if (exited_) return true;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) return exited_ = true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool closed_ = false;
};

// The phone core registered as 1001 over WSS with a WebRTC account, on a null audio backend whose
// microphone plays a tone and whose playback is watched.
class WebrtcPhone {
 public:
  CallRig rig;
  config::Settings settings = config::Defaults();

  WebrtcPhone() {
    config::Audio a = config::Defaults().Audio;
    rig.engine.Configure(a);
    rig.feedMicrophoneTone();
    tesk::phone::testing::watchPlayedTone(rig, kBrowserHz, [this](int peak, double share) {
      if (peak > kHeard && share > 0.5) heard_ = true;
    });
    settings.Account.Username = "1001";
    settings.Account.Password = env("SIP_PASSWORD", "secret");
    settings.Account.Domain = env("SIP_DOMAIN", "127.0.0.1");
    settings.Account.Server = env("SIP_PROXY", "127.0.0.1") + ":" + env("SIP_WSS_PORT", "8443");
    settings.Account.Transport = "wss";
    settings.Account.MediaEncryption = "webrtc";
    settings.Account.RegisterExpires = 120;
    settings.Network.StunServers = env("STUN_URL");
    settings.App.DebugSIP = !env("PHONE_SIP_TRACE").empty();
  }
  ~WebrtcPhone() { rig.phone->Shutdown(); }

  bool registered() {
    rig.phone->Configure(settings);
    return rig.events.awaitStatus("Disponível", 1, 20s);
  }

  // The first event that satisfies pred, waiting up to limit.
  std::optional<nlohmann::json> await(const std::string& name, std::function<bool(const nlohmann::json&)> pred,
                                      std::chrono::milliseconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      for (const auto& [n, p] : rig.events.all()) {
        if (n == name && pred(p)) return p;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // Waits until done holds, up to limit.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  std::optional<nlohmann::json> awaitState(const std::string& id, const std::string& state,
                                           std::chrono::milliseconds limit = 20s) {
    return await("call", [&](const nlohmann::json& p) { return p["id"] == id && p["state"] == state; }, limit);
  }
  // Our reader counted received packets: a stats event says so.
  bool receives(const std::string& id) {
    return await("stats", [&](const nlohmann::json& p) { return p["id"] == id && p["rx"].get<int>() > 0; }, 10s)
        .has_value();
  }
  // The browser's tone reached our playback since the last call.
  bool heardSinceLastAsked(std::chrono::milliseconds limit = 5s) {
    heard_ = false;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (heard_) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int count(const std::string& name, const std::string& id) {
    int n = 0;
    for (const auto& [e, p] : rig.events.all()) n += e == name && p.contains("id") && p["id"] == id;
    return n;
  }
  std::vector<std::string> infos() {
    std::vector<std::string> out;
    for (const auto& [e, p] : rig.events.all()) {
      if (e == "info") out.push_back(p.get<std::string>());
    }
    return out;
  }

  // The call's setup times from its WebRTC media: the answer taken or given, to the SRTP keys and to the
  // first decrypted packet.
  void printSetupTimes(const std::string& id, const char* what) {
    auto c = rig.phone->get(id);
    ASSERT_TRUE(c);
    std::shared_ptr<sip::Dialog> d;
    {
      std::lock_guard lk(c->mu);
      d = c->g.client ? std::shared_ptr<sip::Dialog>(c->g.client) : std::shared_ptr<sip::Dialog>(c->g.server);
    }
    auto m = std::dynamic_pointer_cast<media::webrtc::WebRtcMedia>(d ? d->media() : nullptr);
    ASSERT_TRUE(m) << "the call's media is not WebRTC";
    auto t = m->session().timeline();
    ASSERT_TRUE(t.remoteDescription && t.connected && t.firstPacket);
    auto ms = [](auto a, auto b) { return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count(); };
    std::printf("%s: 200 OK to SRTP keys %lld ms, to first decrypted audio %lld ms\n", what,
                static_cast<long long>(ms(*t.remoteDescription, *t.connected)),
                static_cast<long long>(ms(*t.remoteDescription, *t.firstPacket)));
  }

 private:
  static constexpr int kHeard = 300;
  std::atomic<bool> heard_{false};
};

class KitWebrtc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!insideRig()) GTEST_SKIP() << kNotRun;
    setenv("SSL_CERT_FILE", env("SIP_TLS_CERT").c_str(), 1);
    for (const char* u : {"1001", "1002", "1003"}) dropRegistrations(u);
  }
};

void expectSecureCall(const nlohmann::json& active) {
  EXPECT_TRUE(active["secure"].get<bool>()) << active.dump();
  std::string codec = active["codec"];
  EXPECT_TRUE(codec == "PCMA" || codec == "PCMU") << codec;
}

}  // namespace

// We call the browser; audio flows both ways; our hang-up ends the call once and the browser sees it.
TEST_F(KitWebrtc, OutgoingCallToTheBrowserEndedByUs) {
  Browser browser({"--user", "1002", "--answer", "--hold", "30"});
  ASSERT_TRUE(browser.await("READY", 120s)) << browser.output();
  WebrtcPhone us;
  ASSERT_TRUE(us.registered());

  auto id = us.rig.phone->Dial("1002");
  ASSERT_TRUE(id) << id.error().text();
  auto active = us.awaitState(*id, "active");
  ASSERT_TRUE(active) << browser.output();
  expectSecureCall(*active);
  EXPECT_TRUE(us.receives(*id)) << "our reader counted no packet";
  EXPECT_TRUE(us.heardSinceLastAsked()) << "the browser's audio did not reach our playback";
  us.printSetupTimes(*id, "outgoing WebRTC call");
  EXPECT_TRUE(browser.await("audio both ways", 20s)) << browser.output();

  us.rig.phone->Hangup(*id);
  ASSERT_TRUE(us.await("ended", [&](auto& p) { return p["id"] == *id; }, 10s));
  EXPECT_EQ(browser.finish(20s), 0) << "the browser received or sent no audio\n" << browser.output();
  EXPECT_NE(browser.output().find("ended remote"), std::string::npos) << browser.output();
  EXPECT_EQ(us.count("ended", *id), 1);
}

// The browser calls us; the offer is taken for WebRTC and answered through Phone::Answer; keys go as RFC 4733
// events on the browser's own telephone-event type; as the answerer we re-offer for hold and resume; the
// browser's hang-up ends the call once.
TEST_F(KitWebrtc, IncomingCallFromTheBrowserEndedByIt) {
  // Every RTP packet on the loopback: our ICE ports are not known beforehand, and only we send events.
  tesk::phone::testing::RtpSniffer sent(1024, 65535);
  ASSERT_TRUE(sent.ok()) << "a packet socket needs the rig's namespace";
  WebrtcPhone us;
  ASSERT_TRUE(us.registered());
  Browser browser({"--user", "1002", "--call", "sip:1001@" + env("SIP_DOMAIN", "127.0.0.1"), "--hold", "8"});

  ASSERT_TRUE(browser.await("READY", 120s)) << browser.output();
  auto incoming = us.await("incoming", [](auto&) { return true; }, 20s);
  ASSERT_TRUE(incoming) << browser.output();
  std::string id = (*incoming)["id"];
  EXPECT_EQ((*incoming)["number"], "1002");
  ASSERT_FALSE(us.rig.phone->Answer(id));
  auto active = us.awaitState(id, "active");
  ASSERT_TRUE(active) << browser.output();
  expectSecureCall(*active);
  EXPECT_TRUE(us.receives(id)) << "our reader counted no packet";
  EXPECT_TRUE(us.heardSinceLastAsked()) << "the browser's audio did not reach our playback";
  us.printSetupTimes(id, "incoming WebRTC call");

  // No script of the page can see received telephone events, and SRTP hides their codes and end bits; their RTP
  // headers are in the clear: three events on the type of the browser's offer (Chromium's is not 101), each
  // marked at its start and with its closing packets.
  const int pt = browser.eventPayloadType();
  EXPECT_NE(pt, 101) << "the browser's offer no longer tries events on another type than 101";
  for (const char* key : {"1", "9", "#"}) us.rig.phone->SendDTMF(key, id);
  EXPECT_TRUE(us.until([&] { return tesk::phone::testing::eventsByHeader(sent.packets(), pt) == 3; }))
      << tesk::phone::testing::eventsByHeader(sent.packets(), pt) << " events on " << pt << " of ours;"
      << tesk::phone::testing::payloadTypesArrived(sent.packets());

  ASSERT_FALSE(us.rig.phone->ToggleHold(id));
  EXPECT_TRUE(browser.await("hold remote", 5s)) << browser.output();
  ASSERT_FALSE(us.rig.phone->ToggleHold(id));
  EXPECT_TRUE(browser.await("unhold remote", 5s)) << browser.output();
  EXPECT_TRUE(us.heardSinceLastAsked()) << "no audio after the resume";

  auto ended = us.await("ended", [&](auto& p) { return p["id"] == id; }, 20s);
  ASSERT_TRUE(ended) << browser.output();
  EXPECT_EQ((*ended)["cause"], "");
  EXPECT_EQ(browser.finish(20s), 0) << "the browser received or sent no audio\n" << browser.output();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(us.count("ended", id), 1);
}

// One call through the whole phone core over WSS: register, call out, hold and resume, DTMF both ways
// of sending, a blind transfer, hang-up. The browser's JsSIP accepts the REFER (202) but its page does
// not act on it, so the transfer is shown by the accepted REFER only.
TEST_F(KitWebrtc, HoldResumeDtmfAndTransferOnOneCall) {
  Browser browser({"--user", "1002", "--answer", "--hold", "40"});
  ASSERT_TRUE(browser.await("READY", 120s)) << browser.output();
  WebrtcPhone us;
  ASSERT_TRUE(us.registered());

  auto id = us.rig.phone->Dial("1002");
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(us.awaitState(*id, "active")) << browser.output();
  EXPECT_TRUE(us.heardSinceLastAsked()) << "no audio before the hold";

  ASSERT_FALSE(us.rig.phone->ToggleHold(*id));
  EXPECT_EQ(us.rig.phone->get(*id)->State(), "held");
  EXPECT_TRUE(browser.await("hold remote", 5s)) << browser.output();
  ASSERT_FALSE(us.rig.phone->ToggleHold(*id));
  EXPECT_EQ(us.rig.phone->get(*id)->State(), "active");
  EXPECT_TRUE(browser.await("unhold remote", 5s)) << browser.output();
  EXPECT_TRUE(us.heardSinceLastAsked()) << "no audio after the resume";

  // RTP telephone events reach no script in the browser; the INFO digit is logged by its page.
  us.rig.phone->SendDTMF("7", *id);
  std::this_thread::sleep_for(300ms);  // the event's packets go out over 200 ms; the call must outlive them
  us.settings.Calls.DTMFMode = "INFO";
  us.rig.phone->Configure(us.settings);
  us.rig.phone->SendDTMF("5", *id);
  EXPECT_TRUE(browser.await("dtmf remote 5", 5s)) << browser.output();

  Error transferred = us.rig.phone->Transfer("1003", *id);
  EXPECT_FALSE(transferred) << transferred.text();
  auto infos = us.infos();
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Transferido para 1003"), infos.end());
  EXPECT_EQ(us.rig.phone->get(*id)->State(), "active") << "a transfer leaves the call to the far end";
  EXPECT_TRUE(browser.await("audio both ways", 20s)) << browser.output();

  us.rig.phone->Hangup(*id);
  ASSERT_TRUE(us.await("ended", [&](auto& p) { return p["id"] == *id; }, 10s));
  EXPECT_EQ(browser.finish(20s), 0) << browser.output();
  EXPECT_NE(browser.output().find("ended remote"), std::string::npos) << browser.output();
  EXPECT_EQ(us.count("ended", *id), 1);
}
