// Incoming calls driven end to end: a caller's user agent sends INVITEs straight to the contact of a phone
// registered with a scripted registrar, on loopback, with the phone's timers on a manual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "../sip_dialog/peers.hpp"
#include "audio/engine.hpp"
#include "audio/null_backend.hpp"
#include "config/settings.hpp"
#include "media/port_range.hpp"
#include "media/stream.hpp"
#include "phone/phone.hpp"
#include "scripted_registrar.hpp"
#include "sip/dialog_media.hpp"
#include "status_recorder.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::EventRecorder;
using tesk::phone::testing::ScriptedRegistrar;

namespace {

using Json = nlohmann::json;
using Outcome = Result<std::shared_ptr<sip::DialogMedia>>;

// A one-shot latch a test opens by hand; opening it again changes nothing.
struct Latch {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  std::once_flag opened;
  void open() {
    std::call_once(opened, [this] { p.set_value(); });
  }
  void wait() const { f.wait(); }
};

// The null backend's devices; a test may hold the opening of the call streams' devices (16-bit ones: the
// ringing's are float) until it lets them go, as a sound server busy releasing other devices does.
class GatedOpens final : public audio::Backend {
 public:
  explicit GatedOpens(std::shared_ptr<audio::NullBackend> devices) : devices_(std::move(devices)) {}
  ~GatedOpens() override { release_.open(); }

  void holdCallDevices() { holding_ = true; }
  void release() { release_.open(); }
  int held() const { return held_; }

  Result<std::vector<audio::DeviceInfo>> enumerate(audio::DeviceKind kind) override { return devices_->enumerate(kind); }
  Result<std::unique_ptr<audio::BackendDevice>> open(const audio::DeviceConfig& config) override {
    if (holding_ && config.format == audio::SampleFormat::S16) {
      ++held_;
      release_.wait();
    }
    return devices_->open(config);
  }

 private:
  std::shared_ptr<audio::NullBackend> devices_;
  std::atomic<bool> holding_{false};
  std::atomic<int> held_{0};
  Latch release_;
};

struct PhoneRig {
  ManualClock clock;
  std::shared_ptr<audio::NullBackend> backend = audio::NullBackend::Make(systemClock());
  std::shared_ptr<GatedOpens> opens = std::make_shared<GatedOpens>(backend);
  audio::Engine engine{opens, systemClock()};
  EventRecorder events;
  ScriptedRegistrar registrar{[](const sip::Message&, int) { return ScriptedRegistrar::Answer{200, "OK"}; }};
  std::unique_ptr<Phone> phone;

  explicit PhoneRig(const std::function<void(config::Settings&)>& tune = {},
                    const std::function<void(PhoneOptions&)>& hooks = {}) {
    engine.Configure(config::Defaults().Audio);
    PhoneOptions o;
    o.clock = &clock;
    o.watchNetwork = false;
    o.routeFor = [](const tesk::Context&, const std::string&, int64_t) { return Result<std::string>("127.0.0.1"); };
    if (hooks) hooks(o);
    phone = Phone::New(&engine, [this](const std::string& n, const Json& p) { events(n, p); }, o);
    config::Settings s = config::Defaults();
    s.Account.Username = "1001";
    s.Account.Domain = registrar.domain();
    s.Account.NoAnswerTimeout = 0;  // 10 s
    if (tune) tune(s);
    phone->Configure(s);
    EXPECT_TRUE(events.awaitStatus("Disponível"));
  }

  // Where the phone's latest registration says it can be reached.
  sip::Uri contact() {
    auto regs = registrar.requests();
    auto c = sip::NameAddr::parse(std::string(regs.back().header("Contact").value_or("")));
    EXPECT_TRUE(c);
    return c->uri;
  }

  std::optional<Json> awaitEvent(const std::string& name, const std::string& id = "") {
    return events.awaitWhere(name, [&](const Json& p) { return id.empty() || p.value("id", "") == id; });
  }
  // The events of this name so far (those whose payload `which` accepts, when given).
  int count(const std::string& name, const std::function<bool(const Json&)>& which = {}) {
    int n = 0;
    for (auto& [e, p] : events.all()) n += e == name && (!which || which(p)) ? 1 : 0;
    return n;
  }
  // Waits until n such events have come; false after 10 s.
  bool awaitCount(const std::string& name, int n, const std::function<bool(const Json&)>& which = {}) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (count(name, which) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// The caller: its INVITE runs on a thread of its own; the answered call is acknowledged. Short timers, a
// plain offer of the usual codecs unless told otherwise.
struct Caller {
  explicit Caller(sip::TimerSettings timers = sip::testing::kFastTimers, sip::DialogOptions options = {},
                  std::vector<media::Codec> offer = media::defaultCodecs())
      : peer{"alice", std::move(options), {}, std::move(offer), timers} {}
  sip::testing::Peer peer;
  struct Placed {
    std::shared_ptr<sip::ClientDialog> dialog;
    std::future<Outcome> outcome;
    std::shared_ptr<std::atomic<int>> trying = std::make_shared<std::atomic<int>>(0);  // 100s received
  };
  Placed call(const sip::Uri& to) {
    auto d = peer.layer->newClientDialog(to);
    EXPECT_TRUE(d);
    auto dialog = *d;
    auto trying = std::make_shared<std::atomic<int>>(0);
    auto outcome = std::async(std::launch::async, [dialog, trying] {
      sip::InviteOptions o;
      o.onResponse = [trying](const sip::Message& m) { *trying += m.status() == 100 ? 1 : 0; };
      Outcome r = dialog->invite(Context::background().withTimeout(60s), o);
      if (r) (void)dialog->ack(Context::background().withTimeout(5s));
      return r;
    });
    return {dialog, std::move(outcome), trying};
  }
};

std::string statusOf(const Outcome& r) { return r ? "200" : r.error().text(); }

// Polls for a condition with a generous limit.
bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

// Each way the ringing ends, with what the caller hears and what the front end is told.
TEST(IncomingCall, EveryOutcomeOfTheRinging) {
  struct Case {
    const char* name;
    std::function<void(PhoneRig&, const std::string& id)> act;
    const char* response;
    bool missed;
    bool rejected;
    const char* cause;
  } cases[] = {
      {"refused", [](PhoneRig& r, const std::string& id) { r.phone->Reject(id); }, "486 Busy Here", false, true, ""},
      {"hung up while ringing", [](PhoneRig& r, const std::string& id) { r.phone->Hangup(id); }, "486 Busy Here",
       false, true, ""},
      {"no answer",
       [](PhoneRig& r, const std::string&) {
         r.clock.advance(9s);
         r.clock.advance(1s);
       },
       "480 Temporarily Unavailable", true, false, "Sem resposta"},
  };
  for (const auto& c : cases) {
    PhoneRig rig;
    // With a long T1, so that its INVITE is not sent again (and answered with a second 100 Trying, as it
    // must be) only because a busy machine delayed the first 100.
    Caller caller{sip::TimerSettings{.t1 = 5s}};
    auto placed = caller.call(rig.contact());
    auto incoming = rig.awaitEvent("incoming");
    ASSERT_TRUE(incoming) << c.name;
    EXPECT_EQ((*incoming)["extra"]["waiting"], false) << c.name;
    EXPECT_EQ((*incoming)["number"], "alice") << c.name;
    const std::string id = (*incoming)["id"];
    c.act(rig, id);
    EXPECT_TRUE(statusOf(placed.outcome.get()).ends_with(c.response)) << c.name;
    EXPECT_EQ(placed.trying->load(), 1) << c.name << ": one 100 Trying";
    auto ended = rig.awaitEvent("ended", id);
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ((*ended)["missed"], c.missed) << c.name;
    EXPECT_EQ((*ended)["rejected"], c.rejected) << c.name;
    EXPECT_EQ((*ended)["cause"], c.cause) << c.name;
    EXPECT_EQ(rig.count("ended"), 1) << c.name;
    EXPECT_EQ(rig.count("error"), 0) << c.name;
    EXPECT_TRUE(rig.phone->Calls().empty()) << c.name;
  }
}

// The no-answer time runs on the phone's clock and does not hold a thread per call: just before it the
// call still rings.
TEST(IncomingCall, NoAnswerTimeIsCountedOnThePhonesClock) {
  PhoneRig rig([](config::Settings& s) { s.Account.NoAnswerTimeout = 30; });
  Caller caller;
  auto placed = caller.call(rig.contact());
  ASSERT_TRUE(rig.awaitEvent("incoming"));
  rig.clock.advance(29s);
  ASSERT_EQ(placed.outcome.wait_for(200ms), std::future_status::timeout) << statusOf(placed.outcome.get());
  EXPECT_EQ(rig.phone->Calls().at(0).State, "ringing");
  rig.clock.advance(1s);
  EXPECT_TRUE(statusOf(placed.outcome.get()).ends_with("480 Temporarily Unavailable"));
}

TEST(IncomingCall, BusyWithCallWaitingOffRefusesAtOnce) {
  PhoneRig rig([](config::Settings& s) { s.Calls.CallWaiting = false; });
  auto other = Call::create(*rig.phone, "in", "2000", "");
  other->setState("held");  // a held call is established
  rig.phone->addCall(other);
  Caller caller;
  auto placed = caller.call(rig.contact());
  EXPECT_TRUE(statusOf(placed.outcome.get()).ends_with("486 Busy Here"));
  auto ended = rig.events.awaitWhere("ended", [](const Json& p) { return p["number"] == "alice"; });
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["rejected"], true);
  EXPECT_EQ(rig.count("incoming"), 0);
  other->finish("ended");
}

// An offer the account's media can never answer is refused at once: the caller gets 488, the user sees no
// popup and hears no ringing, the history learns why. Offers the account can answer ring and connect.
TEST(IncomingCall, OfferThatCanNeverBeAnsweredNeverRings) {
  media::Codec g729{"G729", 18, 8000};
  struct Case {
    const char* name;
    const char* encryption;                      // the account's media
    bool callerSdes;                             // the caller offers RTP/SAVP with keys
    std::vector<media::Codec> offer;
    bool rings;
  } cases[] = {
      {"SDES account, plain offer", "sdes", false, media::defaultCodecs(), false},
      {"no common codec", "", false, {g729}, false},
      {"SDES account, no common codec", "sdes", true, {g729}, false},
      {"SDES account, SDES offer", "sdes", true, media::defaultCodecs(), true},
      {"plain account, SDES offer", "", true, media::defaultCodecs(), true},
      {"WebRTC account, plain offer", "webrtc", false, media::defaultCodecs(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneRig rig([&](config::Settings& s) { s.Account.MediaEncryption = c.encryption; });
    sip::DialogOptions callerOptions;
    callerOptions.sdesSrtp = c.callerSdes;
    Caller caller(sip::testing::kFastTimers, callerOptions, c.offer);
    auto placed = caller.call(rig.contact());
    if (!c.rings) {
      EXPECT_TRUE(statusOf(placed.outcome.get()).ends_with("488 Not Acceptable Here"));
      auto ended = rig.awaitEvent("ended");
      ASSERT_TRUE(ended);
      EXPECT_EQ((*ended)["cause"], "Codec / mídia incompatível");
      EXPECT_EQ((*ended)["missed"], false);
      EXPECT_EQ((*ended)["rejected"], false);
      EXPECT_EQ(rig.count("incoming"), 0);
      EXPECT_EQ(rig.count("error"), 0);
      EXPECT_EQ(rig.phone->ringMode(), "");
      EXPECT_TRUE(rig.phone->Calls().empty());
      continue;
    }
    auto incoming = rig.awaitEvent("incoming");
    ASSERT_TRUE(incoming);
    EXPECT_EQ(rig.phone->ringMode(), "loud");
    const std::string id = (*incoming)["id"];
    ASSERT_FALSE(rig.phone->Answer(id));
    Outcome outcome = placed.outcome.get();
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_TRUE(rig.awaitEvent("call", id));
    rig.phone->Hangup(id);
    ASSERT_TRUE(rig.awaitEvent("ended", id));
    EXPECT_EQ(rig.count("error"), 0);
  }
}

namespace {
// An even port P with P and P + 1 free a moment ago: a range with room for one call's RTP and RTCP.
uint16_t freeRtpPair() {
  for (;;) {
    int fds[2];
    uint16_t first = 0;
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
      fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(i == 0 ? 0 : static_cast<uint16_t>(first + 1));
      ok = ok && bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      socklen_t len = sizeof addr;
      getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr), &len);
      if (i == 0) first = ntohs(addr.sin_port);
    }
    close(fds[0]);
    close(fds[1]);
    if (ok && first % 2 == 0) return first;
  }
}
}  // namespace

// An answer that fails for a reason the offer did not show (here: the caller took the only RTP ports of
// the range) is a 488 and an error the user can read.
TEST(IncomingCall, FailedMediaAnswerIs488WithAnError) {
  const uint16_t rtp = freeRtpPair();
  // The range is the process's: the next test gets it back.
  struct Restore {
    media::PortRange usual = media::portRange();
    ~Restore() { media::setPortRange(usual.min, usual.max); }
  } restore;
  PhoneRig rig([rtp](config::Settings& s) {
    s.Network.RTPPortMin = rtp;
    s.Network.RTPPortMax = rtp + 1;
  });
  Caller caller;
  auto placed = caller.call(rig.contact());  // its offer holds the range's one pair
  auto incoming = rig.awaitEvent("incoming");
  ASSERT_TRUE(incoming);
  const std::string id = (*incoming)["id"];
  EXPECT_FALSE(rig.phone->Answer(id));
  EXPECT_TRUE(statusOf(placed.outcome.get()).ends_with("488 Not Acceptable Here"));
  auto error = rig.awaitEvent("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->get<std::string>(), "Falha ao atender: Nenhuma porta de mídia livre");
  auto ended = rig.awaitEvent("ended", id);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["missed"], false);
  EXPECT_EQ((*ended)["rejected"], false);
}

// A phone whose answer to one incoming call is held at a latch: before its media is made, as ICE gathering
// holds it, or once its 200 is settled, just before it is sent.
struct HeldAnswer {
  enum class At { Media, Sending };
  explicit HeldAnswer(At at = At::Media)
      : rig(std::make_unique<PhoneRig>(std::function<void(config::Settings&)>{}, [this, at](PhoneOptions& o) {
          auto hold = [this] {
            inside.open();
            release.wait();
            returned = true;
          };
          if (at == At::Media) {
            o.beforeAnswer = [hold](const std::string&) { hold(); };
          } else {
            o.beforeAnswerSent = hold;
          }
        })) {}

  Latch inside;
  Latch release;
  std::atomic<bool> returned{false};
  std::unique_ptr<PhoneRig> rig;
  Caller caller;
  Caller::Placed placed;
  std::string id;  // the held call's

  // A test that stops early does not leave the phone's teardown waiting for the held answer.
  ~HeldAnswer() { release.open(); }

  // Places the call and answers it; returns once the answer is held.
  void start() {
    placed = caller.call(rig->contact());
    auto incoming = rig->awaitEvent("incoming");
    ASSERT_TRUE(incoming);
    id = (*incoming)["id"];
    ASSERT_FALSE(rig->phone->Answer(id));
    inside.wait();
  }
};

// A hang-up or refusal while the answer is being made ends the call once, answers the caller, and is no
// failure to report.
TEST(IncomingCall, HangingUpWhileAnsweringReportsNoError) {
  struct Case {
    const char* name;
    void (Phone::*act)(const std::string&);
  } cases[] = {{"hang-up", &Phone::Hangup}, {"refusal", &Phone::Reject}};
  for (const auto& c : cases) {
    HeldAnswer held;
    ASSERT_NO_FATAL_FAILURE(held.start()) << c.name;
    PhoneRig& rig = *held.rig;
    EXPECT_EQ(rig.phone->Calls().at(0).State, "answering") << c.name;
    (rig.phone.get()->*c.act)(held.id);
    held.release.open();
    Outcome outcome = held.placed.outcome.get();
    EXPECT_FALSE(outcome) << c.name;
    EXPECT_TRUE(rig.awaitEvent("ended", held.id)) << c.name;
    std::this_thread::sleep_for(200ms);  // the answer's task sees the ended call
    EXPECT_EQ(rig.count("error"), 0) << c.name;
    EXPECT_EQ(rig.count("ended"), 1) << c.name;
  }
}

// Two answers at the same instant: one wins, the other finds no ringing call. Repeated, since only
// repetition shows the window.
TEST(IncomingCall, OfTwoRacingAnswersOneWins) {
  PhoneRig rig;
  Caller caller;
  int wins = 0;
  int refusals = 0;
  const int rounds = 10;
  for (int i = 0; i < rounds; ++i) {
    auto placed = caller.call(rig.contact());
    auto incoming = rig.events.awaitWhere("incoming", [&](const Json& p) {
      return p["id"] == "c" + std::to_string(i + 1);
    });
    ASSERT_TRUE(incoming) << i;
    const std::string id = (*incoming)["id"];
    Latch go;
    auto answer = [&] {
      go.wait();
      return rig.phone->Answer(id);
    };
    auto a = std::async(std::launch::async, answer);
    auto b = std::async(std::launch::async, answer);
    go.open();
    Error ea = a.get();
    Error eb = b.get();
    for (const Error& e : {ea, eb}) {
      if (!e) ++wins;
      if (e.text() == "nenhuma chamada tocando") ++refusals;
    }
    ASSERT_TRUE(placed.outcome.get()) << i;
    ASSERT_TRUE(rig.awaitEvent("call", id)) << i;
    rig.phone->Hangup(id);
    ASSERT_TRUE(rig.awaitEvent("ended", id)) << i;
  }
  std::printf("racing answers: %d rounds, %d won, %d refused\n", rounds, wins, refusals);
  EXPECT_EQ(wins, rounds);
  EXPECT_EQ(refusals, rounds);
}

// Beyond the bound of calls ringing at once, INVITEs sent straight to the contact are refused 486 and the
// front end never hears of them.
TEST(IncomingCall, RingingCallsAreBounded) {
  PhoneRig rig;
  Caller caller;
  std::vector<Caller::Placed> ringing;
  for (size_t i = 0; i < kMaxRingingCalls; ++i) {
    ringing.push_back(caller.call(rig.contact()));
    ASSERT_TRUE(rig.awaitCount("incoming", int(i + 1)));
  }
  for (int i = 0; i < 3; ++i) {
    auto extra = caller.call(rig.contact());
    ASSERT_EQ(extra.outcome.wait_for(10s), std::future_status::ready) << i;
    EXPECT_TRUE(statusOf(extra.outcome.get()).ends_with("486 Busy Here")) << i;
  }
  EXPECT_EQ(rig.count("incoming"), int(kMaxRingingCalls));
  EXPECT_EQ(rig.count("ended"), 0);
  EXPECT_EQ(rig.phone->Calls().size(), kMaxRingingCalls);
  // A refusal makes room for the next call.
  rig.phone->Reject("");
  EXPECT_TRUE(statusOf(ringing.front().outcome.get()).ends_with("486 Busy Here"));
  auto next = caller.call(rig.contact());
  EXPECT_TRUE(rig.awaitCount("incoming", int(kMaxRingingCalls + 1)));
  rig.clock.advance(10s);  // everything left ends unanswered
  for (size_t i = 1; i < ringing.size(); ++i) EXPECT_FALSE(ringing[i].outcome.get());
  EXPECT_FALSE(next.outcome.get());
}

// A settings change or Reconnect replaces the agent, but not under the calls: a ringing call can still be
// answered and a connected one still ends with a BYE; the next call reaches the new agent.
TEST(IncomingCall, CallsKeepTheirAgentAcrossAReconnect) {
  struct Case {
    const char* name;
    bool answerFirst;
  } cases[] = {{"ringing", false}, {"connected", true}};
  for (const auto& c : cases) {
    PhoneRig rig;
    Caller caller;
    const sip::Uri oldContact = rig.contact();
    auto placed = caller.call(oldContact);
    auto incoming = rig.awaitEvent("incoming");
    ASSERT_TRUE(incoming) << c.name;
    const std::string id = (*incoming)["id"];
    if (c.answerFirst) {
      ASSERT_FALSE(rig.phone->Answer(id)) << c.name;
      ASSERT_TRUE(rig.awaitEvent("call", id)) << c.name;
    }
    rig.phone->Reconnect();
    ASSERT_TRUE(rig.events.awaitStatus("Disponível", 2)) << c.name;
    EXPECT_NE(rig.contact().port, oldContact.port) << c.name;
    if (!c.answerFirst) {
      ASSERT_FALSE(rig.phone->Answer(id)) << c.name;
      ASSERT_TRUE(rig.awaitEvent("call", id)) << c.name;
    }
    Outcome outcome = placed.outcome.get();
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text();
    EXPECT_EQ(rig.phone->Calls().at(0).State, "active") << c.name;
    EXPECT_FALSE(placed.dialog->context().done()) << c.name;
    rig.phone->Hangup(id);
    EXPECT_TRUE(placed.dialog->context().waitFor(5s)) << c.name << ": the caller heard the BYE";
    ASSERT_TRUE(rig.awaitEvent("ended", id)) << c.name;

    // The new agent takes the next call; the old one has gone with its last call.
    auto next = caller.call(rig.contact());
    auto second = rig.events.awaitWhere("incoming", [&](const Json& p) { return p["id"] != id; });
    ASSERT_TRUE(second) << c.name;
    rig.phone->Reject((*second)["id"]);
    EXPECT_TRUE(statusOf(next.outcome.get()).ends_with("486 Busy Here")) << c.name;
    auto stale = caller.call(oldContact);
    EXPECT_FALSE(stale.outcome.get()) << c.name;
  }
}

namespace {
// A UDP port that was free a moment ago, for a phone with a fixed local SIP port.
uint16_t freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}
}  // namespace

// With a fixed local port, the new agent of a Reconnect during a call cannot have the port while the
// replaced one carries the call: it tries again as after any failure, and registers by itself as soon as
// the call ends and the port is free. The status says so, and asks to close no program: the port is ours.
TEST(IncomingCall, AFixedPortIsTakenAgainWhenTheCallOnItEnds) {
  const uint16_t port = freeUdpPort();
  PhoneRig rig([port](config::Settings& s) { s.Account.LocalPort = port; });
  ASSERT_EQ(rig.contact().port, port);
  const std::string waiting = "A conta conecta quando a chamada terminar: a porta SIP " + std::to_string(port) +
                              " ainda serve a chamada em andamento";
  auto portRefused = [&](int times) {
    return rig.awaitCount("status", times, [&](const Json& p) { return p["text"] == waiting; });
  };
  Caller caller;
  auto placed = caller.call(rig.contact());
  auto incoming = rig.awaitEvent("incoming");
  ASSERT_TRUE(incoming);
  const std::string id = (*incoming)["id"];
  ASSERT_FALSE(rig.phone->Answer(id));
  ASSERT_TRUE(rig.awaitEvent("call", id));
  ASSERT_TRUE(placed.outcome.get());

  rig.phone->Reconnect();
  ASSERT_TRUE(portRefused(1)) << rig.events.statusTexts().back();
  rig.clock.advance(3s);  // the first retry's delay: the port is still the call's
  ASSERT_TRUE(portRefused(2)) << rig.events.statusTexts().back();
  EXPECT_EQ(rig.phone->Calls().at(0).State, "active");

  rig.phone->Hangup(id);
  EXPECT_TRUE(placed.dialog->context().waitFor(5s)) << "the caller heard the BYE";
  ASSERT_TRUE(rig.awaitEvent("ended", id));
  // No time passes on the phone's clock: the closing of the call's line starts the registration.
  EXPECT_TRUE(rig.events.awaitStatus("Disponível", 2)) << rig.events.statusTexts().back();
  EXPECT_EQ(rig.contact().port, port);

  // The new agent serves the port.
  auto next = caller.call(rig.contact());
  auto second = rig.events.awaitWhere("incoming", [&](const Json& p) { return p["id"] != id; });
  ASSERT_TRUE(second);
  rig.phone->Reject((*second)["id"]);
  EXPECT_TRUE(statusOf(next.outcome.get()).ends_with("486 Busy Here"));
}

// With a fixed local port, a settings change during a call keeps the line the call holds: the phone stays
// registered on that port and a second caller reaches it. What the REGISTER does not carry changes nothing
// on the wire; a new password registers again on the same line, without removing the binding first.
TEST(IncomingCall, SettingsChangesDuringACallKeepAFixedPortReachable) {
  struct Case {
    const char* name;
    void (*change)(config::Settings&);
    bool registersAgain;
  } cases[] = {
      {"codec unticked", [](config::Settings& s) { s.Calls.DisabledCodecs = std::vector<std::string>{"PCMU"}; }, false},
      {"account renamed", [](config::Settings& s) { s.Account.DisplayName = "Recepção"; }, false},
      {"media address", [](config::Settings& s) { s.Network.ExternalIP = "192.0.2.7"; }, false},
      {"new password", [](config::Settings& s) { s.Account.Password = "outra"; }, true},
  };
  for (const auto& c : cases) {
    const uint16_t port = freeUdpPort();
    PhoneRig rig([port](config::Settings& s) { s.Account.LocalPort = port; });
    ASSERT_EQ(rig.contact().port, port) << c.name;
    Caller caller;
    auto placed = caller.call(rig.contact());
    auto incoming = rig.awaitEvent("incoming");
    ASSERT_TRUE(incoming) << c.name;
    const std::string id = (*incoming)["id"];
    ASSERT_FALSE(rig.phone->Answer(id)) << c.name;
    ASSERT_TRUE(rig.awaitEvent("call", id)) << c.name;
    ASSERT_TRUE(placed.outcome.get()) << c.name;
    const size_t registersBefore = rig.registrar.requests().size();

    config::Settings s = rig.phone->settings();
    c.change(s);
    rig.phone->Configure(s);
    if (c.registersAgain) ASSERT_TRUE(rig.events.awaitStatus("Disponível", 2)) << c.name;

    Caller other;
    auto second = other.call(rig.contact());
    auto ringing = rig.events.awaitWhere("incoming", [&](const Json& p) { return p["id"] != id; });
    ASSERT_TRUE(ringing) << c.name << ": " << rig.events.statusTexts().back();
    rig.phone->Reject((*ringing)["id"]);
    EXPECT_TRUE(statusOf(second.outcome.get()).ends_with("486 Busy Here")) << c.name;

    EXPECT_EQ(rig.phone->Status().State, "online") << c.name;
    EXPECT_EQ(rig.contact().port, port) << c.name;
    auto registers = rig.registrar.requests();
    EXPECT_EQ(registers.size(), registersBefore + (c.registersAgain ? 1 : 0)) << c.name;
    for (size_t i = registersBefore; i < registers.size(); ++i) {
      EXPECT_NE(registers[i].header("Expires").value_or(""), "0") << c.name << ": the binding was removed";
    }
    EXPECT_EQ(rig.phone->Calls().at(0).State, "active") << c.name;
    rig.phone->Hangup(id);
    EXPECT_TRUE(placed.dialog->context().waitFor(5s)) << c.name << ": the first caller heard the BYE";
  }
}

// A sound server can take seconds to close a device: an answer, by hand or automatic, never waits for the
// ringing's devices to close. Here their release is held until the caller has its 200.
TEST(IncomingCall, AnAnswerDoesNotWaitForTheRingingDevicesToClose) {
  struct Case {
    const char* name;
    bool automatic;
  } cases[] = {{"by hand", false}, {"automatic", true}};
  for (const auto& c : cases) {
    Latch release;
    std::atomic<int> held{0};
    PhoneRig rig([&](config::Settings& s) {
      s.Calls.AutoAnswer = c.automatic;
      s.Calls.AutoAnswerDelay = 1;  // on the rig's clock: the answer comes once the ringing sounds
    });
    rig.backend->setReleaseHook([&](const audio::NullDeviceInfo& d) {
      if (d.kind != audio::DeviceKind::Playback) return;
      ++held;
      release.wait();
    });
    Caller caller;
    auto placed = caller.call(rig.contact());
    auto incoming = rig.awaitEvent("incoming");
    ASSERT_TRUE(incoming) << c.name;
    ASSERT_TRUE(eventually([&] { return !rig.backend->running().empty(); })) << c.name << ": no ringing";
    std::thread answering([&] {
      if (c.automatic) {
        rig.clock.advance(1s);
      } else {
        (void)rig.phone->Answer((*incoming)["id"]);
      }
    });
    const bool answered = placed.outcome.wait_for(10s) == std::future_status::ready;
    const bool ringingReleased = eventually([&] { return held > 0; });
    release.open();
    answering.join();
    EXPECT_TRUE(ringingReleased) << c.name << ": the ringing's device was never released";
    ASSERT_TRUE(answered) << c.name << ": no 200 while the ringing's device was closing";
    EXPECT_EQ(statusOf(placed.outcome.get()), "200") << c.name;
  }
}

// A caller that hangs up after a moment and calls again at once (a tester redialling an auto-answering
// phone): the ended call stops counting as established at once, even while its devices are still opening
// (the far end's BYE) or being released (our hang-up) on a slow sound server, so the next call is answered by
// itself with call waiting on, and not refused as busy with it off. The call whose devices are opening sends
// from its own clock meanwhile.
TEST(IncomingCall, BackToBackCallsAreAnsweredWhileTheLastOnesDevicesOpenOrClose) {
  enum class Ends { FarEndWhileOpening, UsWhileClosing };
  struct Case {
    const char* name;
    Ends ends;
    bool callWaiting;
  } cases[] = {
      {"the far end's BYE while the devices open, call waiting on", Ends::FarEndWhileOpening, true},
      {"the far end's BYE while the devices open, call waiting off", Ends::FarEndWhileOpening, false},
      {"our hang-up while the devices close, call waiting on", Ends::UsWhileClosing, true},
      {"our hang-up while the devices close, call waiting off", Ends::UsWhileClosing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Latch releases;  // before the rig: the release hook may still wait on it while the rig's phone closes
    PhoneRig rig([&](config::Settings& s) {
      s.Calls.AutoAnswer = true;
      s.Calls.AutoAnswerDelay = 0;
      s.Calls.CallWaiting = c.callWaiting;
    });
    std::thread hangingUp;
    struct Let {
      PhoneRig& rig;
      Latch& releases;
      std::thread& hangingUp;
      void go() {
        rig.opens->release();
        releases.open();
        if (hangingUp.joinable()) hangingUp.join();
      }
      ~Let() { go(); }  // whatever the outcome, nothing stays held for the phone's teardown
    } let{rig, releases, hangingUp};
    if (c.ends == Ends::FarEndWhileOpening) rig.opens->holdCallDevices();

    Caller caller;
    auto first = caller.call(rig.contact());
    ASSERT_EQ(first.outcome.wait_for(10s), std::future_status::ready);
    auto media = first.outcome.get();
    ASSERT_TRUE(media) << statusOf(media);
    auto in = rig.awaitEvent("incoming");
    ASSERT_TRUE(in);
    const std::string firstID = (*in)["id"];
    std::atomic<bool> releasing{false};
    if (c.ends == Ends::FarEndWhileOpening) {
      ASSERT_TRUE(eventually([&] { return rig.opens->held() > 0; })) << "the call's devices open";
      auto reader = (*media)->audioReader(nullptr);
      ASSERT_TRUE(reader);
      std::vector<std::uint8_t> buf(2048);
      media::ReceivedPacket packet;
      auto got = (*reader)->receive(std::chrono::steady_clock::now() + 5s, buf, packet);
      EXPECT_TRUE(got && *got) << "our RTP while the devices open";
      EXPECT_FALSE(first.dialog->bye(sip::testing::limit()));
      EXPECT_TRUE(rig.awaitEvent("ended", firstID)) << "the first call ended";
    } else {
      ASSERT_TRUE(eventually([&] { return !rig.backend->running().empty(); })) << "the call's devices open";
      rig.backend->setReleaseHook([&](const audio::NullDeviceInfo& d) {
        if (d.format != audio::SampleFormat::S16) return;
        releasing = true;
        releases.wait();
      });
      hangingUp = std::thread([&] { rig.phone->Hangup(firstID); });
      ASSERT_TRUE(eventually([&] { return releasing.load(); })) << "the hang-up releases the devices";
    }

    auto second = caller.call(rig.contact());
    const bool settled = second.outcome.wait_for(10s) == std::future_status::ready;
    let.go();
    if (c.ends == Ends::UsWhileClosing) {
      EXPECT_TRUE(first.dialog->context().waitFor(10s)) << "the caller heard our BYE";
      EXPECT_TRUE(rig.awaitEvent("ended", firstID)) << "the first call ended";
    }
    EXPECT_TRUE(settled) << "the second call was never answered";
    if (!settled) continue;
    auto answered = second.outcome.get();
    EXPECT_EQ(statusOf(answered), "200");
    if (answered) EXPECT_FALSE(second.dialog->bye(sip::testing::limit()));
  }
}

// The phone's destruction waits for an answer in progress instead of leaving a task that uses the freed
// phone.
TEST(IncomingCall, DestroyingThePhoneWaitsForAnAnswerInProgress) {
  HeldAnswer held;
  ASSERT_NO_FATAL_FAILURE(held.start());
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    held.rig->phone.reset();
    destroyed = true;
  });
  // The teardown tells the waiting caller before it waits for the task.
  ASSERT_EQ(held.placed.outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(statusOf(held.placed.outcome.get()).ends_with("480 Temporarily Unavailable"));
  EXPECT_FALSE(destroyed);  // still waiting for the answer's task
  held.release.open();
  destroyer.join();
  EXPECT_TRUE(held.returned);
}

// The phone closing between an answer's 200 being settled and being sent: the line stays open until the
// answer has gone, which, serving having stopped, is a 480.
TEST(IncomingCall, ClosingThePhoneAsTheAnswerGoesOutLeavesNoCallerWaiting) {
  HeldAnswer held(HeldAnswer::At::Sending);
  ASSERT_NO_FATAL_FAILURE(held.start());
  std::thread destroyer([&] { held.rig->phone.reset(); });
  ASSERT_TRUE(held.rig->awaitEvent("ended"));  // the teardown has ended the call under the answer
  held.release.open();
  destroyer.join();
  ASSERT_EQ(held.placed.outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(statusOf(held.placed.outcome.get()).ends_with("480 Temporarily Unavailable"));
  EXPECT_EQ(held.rig->count("error"), 0);
}

// The phone closing at any moment of an answer in progress: the caller gets one final answer (the 480 of
// the teardown, or the 200 when the answer got there first) and no failure is reported.
TEST(IncomingCall, ClosingThePhoneDuringAnAnswerLeavesNoCallerWaiting) {
  const std::chrono::microseconds offsets[] = {0us, 0us, 100us, 300us, 1000us, 3000us};
  int unavailable = 0;
  int answered = 0;
  for (int round = 0; round < 5; ++round) {
    for (auto offset : offsets) {
      HeldAnswer held;
      ASSERT_NO_FATAL_FAILURE(held.start());
      std::thread destroyer([&] {
        std::this_thread::sleep_for(offset);
        held.rig->phone.reset();
      });
      held.release.open();
      destroyer.join();
      ASSERT_EQ(held.placed.outcome.wait_for(10s), std::future_status::ready) << offset.count() << " us";
      const std::string status = statusOf(held.placed.outcome.get());
      unavailable += status.ends_with("480 Temporarily Unavailable");
      answered += status == "200";
      EXPECT_TRUE(status.ends_with("480 Temporarily Unavailable") || status == "200") << offset.count() << " us: "
                                                                                      << status;
      EXPECT_EQ(held.rig->count("error"), 0) << offset.count() << " us";
    }
  }
  std::printf("closing during an answer: %d told 480, %d answered\n", unavailable, answered);
}

namespace {
// A raw peer's INVITE to the phone's contact.
sip::Message rawInviteTo(const sip::Uri& to, const sip::testing::RawPeer& raw, const std::string& callId) {
  sip::Message invite = sip::Message::request("INVITE", to);
  invite.appendHeader("Via", "SIP/2.0/UDP " + raw.hostPort() + ";branch=z9hG4bK" + callId + ";rport");
  invite.appendHeader("From", "<sip:2000@127.0.0.1>;tag=rawfrom");
  invite.appendHeader("To", "<" + to.str() + ">");
  invite.appendHeader("Call-ID", callId);
  invite.appendHeader("CSeq", "1 INVITE");
  invite.appendHeader("Contact", "<sip:2000@" + raw.hostPort() + ">");
  invite.appendHeader("Max-Forwards", "70");
  return invite;
}
}  // namespace

// A carrier's multipart INVITE rings and is answered like any other; one with a part the phone cannot read
// but is required to is refused 415 before it rings, with nothing in the history.
TEST(IncomingCall, MultipartOffersRingUnlessAPartTheyRequireCannotBeRead) {
  const std::string sdpPart = "Content-Type: application/sdp\r\n\r\n" + sip::testing::plainSdp(40000) + "\r\n";
  struct Case {
    const char* name;
    std::string disposition;
    bool rings;
  } cases[] = {{"optional ISUP part", "signal;handling=optional", true},
               {"required ISUP part", "signal;handling=required", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneRig rig;
    sip::testing::RawPeer raw;
    sip::Message invite = rawInviteTo(rig.contact(), raw, std::string("multipart-") + (c.rings ? "a" : "b"));
    invite.setBody("--b1\r\n" + sdpPart + "--b1\r\nContent-Type: application/ISUP;version=itu-t92+\r\n" +
                       "Content-Disposition: " + c.disposition + "\r\n\r\n\x01\x11\x49\r\n--b1--\r\n",
                   "multipart/mixed;boundary=\"b1\"");
    raw.send(invite, rig.contact().port.value_or(5060));
    if (!c.rings) {
      auto refused = raw.expectFinal("INVITE");
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status(), 415);
      EXPECT_NE(refused->header("Accept").value_or("").find("application/sdp"), std::string::npos);
      EXPECT_EQ(rig.count("incoming") + rig.count("ended"), 0);
      continue;
    }
    auto incoming = rig.awaitEvent("incoming");
    ASSERT_TRUE(incoming);
    const std::string id = (*incoming)["id"];
    ASSERT_FALSE(rig.phone->Answer(id));
    auto ok = raw.expectFinal("INVITE", 1, 10000ms);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status(), 200);
    EXPECT_NE(ok->body().find("m=audio"), std::string::npos);
    ASSERT_TRUE(rig.awaitEvent("call", id));
    // The caller acknowledges and hangs up.
    for (const char* method : {"ACK", "BYE"}) {
      sip::Message m = sip::testing::inDialogOf(invite, *ok, method, std::string(method) == "ACK" ? 1 : 2);
      raw.send(m, rig.contact().port.value_or(5060));
    }
    auto byeOk = raw.expectFinal("BYE", 2);
    ASSERT_TRUE(byeOk);
    EXPECT_EQ(byeOk->status(), 200);
    ASSERT_TRUE(rig.awaitEvent("ended", id));
  }
}

// The caller may end its call before the answer with a BYE in the early dialog, whatever it requires: the
// ringing stops as for a CANCEL (the INVITE gets 487) and the call is missed.
TEST(IncomingCall, TheCallersByeBeforeTheAnswerEndsTheRinging) {
  PhoneRig rig;
  sip::testing::RawPeer raw;
  sip::Message invite = rawInviteTo(rig.contact(), raw, "early-bye");
  invite.setBody(sip::testing::plainSdp(40000), "application/sdp");
  raw.send(invite, rig.contact().port.value_or(5060));
  auto ringing = raw.next([](const sip::Message& m) { return m.isResponse() && m.status() == 180; });
  ASSERT_TRUE(ringing);
  ASSERT_TRUE(rig.awaitEvent("incoming"));
  sip::Message bye = sip::testing::inDialogOf(invite, *ringing, "BYE", 2);
  bye.appendHeader("Require", "timer");
  raw.send(bye, rig.contact().port.value_or(5060));
  auto byeOk = raw.expectFinal("BYE", 2);
  ASSERT_TRUE(byeOk);
  EXPECT_EQ(byeOk->status(), 200);
  auto terminated = raw.expectFinal("INVITE", 1);
  ASSERT_TRUE(terminated);
  EXPECT_EQ(terminated->status(), 487);
  auto ended = rig.awaitEvent("ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["missed"], true);
  EXPECT_EQ(rig.phone->ringMode(), "");
}

// An INVITE whose Request-URI names someone else at our address (a scanner's call for "100") is refused 404
// before it rings, leaving nothing in the history; one for the account's user rings, also when its To names a
// carrier's number, as calls sent to our Contact do.
TEST(IncomingCall, OnlyInvitesForOurUserRing) {
  PhoneRig rig;
  const sip::Uri contact = rig.contact();
  auto at = [&](const std::string& user) {
    sip::Uri u = contact;
    u.user = user;
    return u;
  };
  struct Case {
    const char* name;
    sip::Uri target;
    std::string to;  // the To header; the target's when empty
    bool rings;
  } cases[] = {
      {"someone else", at("100"), "", false},
      {"no user", at(""), "", false},
      {"our user in another case", at("1001x"), "", false},
      {"our Contact", contact, "", true},
      {"our Contact, a carrier's number in To", contact, "<sip:+551140041234@carrier.example>", true},
  };
  sip::testing::RawPeer raw;
  int callNumber = 0, rung = 0;
  for (const auto& c : cases) {
    const std::string callId = "for-whom-" + std::to_string(++callNumber);
    sip::Message invite = rawInviteTo(c.target, raw, callId);
    if (!c.to.empty()) invite.setHeader("To", c.to);
    invite.setBody(sip::testing::plainSdp(40000), "application/sdp");
    raw.send(invite, contact.port.value_or(5060));
    auto finalOf = [&] {
      return raw.next([&](const sip::Message& m) { return m.isResponse() && m.status() >= 200 && m.callId() == callId; });
    };
    if (!c.rings) {
      auto refused = finalOf();
      ASSERT_TRUE(refused) << c.name;
      EXPECT_EQ(refused->status(), 404) << c.name;
      EXPECT_EQ(rig.count("incoming"), rung) << c.name << ": it rang";
      continue;
    }
    ASSERT_TRUE(rig.awaitCount("incoming", ++rung)) << c.name;
    std::string id;
    for (auto& [e, p] : rig.events.all()) {
      if (e == "incoming") id = p["id"];
    }
    rig.phone->Reject(id);
    auto busy = finalOf();
    ASSERT_TRUE(busy) << c.name;
    EXPECT_EQ(busy->status(), 486) << c.name;
    sip::Message ack = invite;  // of a non-2xx: the INVITE's transaction
    ack.setMethod("ACK");
    ack.setBody("");
    ack.removeHeader("Content-Type");
    ack.setHeader("To", *busy->header("To"));
    ack.setHeader("CSeq", "1 ACK");
    raw.send(ack, contact.port.value_or(5060));
    ASSERT_TRUE(rig.awaitEvent("ended", id)) << c.name;
  }
  EXPECT_EQ(rig.count("ended"), rung) << "only the calls that rang are in the history";
}
