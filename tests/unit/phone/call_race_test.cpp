// A hang-up at the moment of the answer, a hold against an audio reopen, and everything that may still reach
// a call after its end: against far ends on loopback (a scripted UDP socket, a whole user agent, or bare RTP
// media) and a phone on the null audio backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "../sip_dialog/peers.hpp"
#include "call_rig.hpp"
#include "far_end.hpp"
#include "phone/media_io.hpp"
#include "sip/dialog_layer.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::CallRig;
using tesk::phone::testing::EventRecorder;
using tesk::phone::testing::FarEnd;
namespace peers = tesk::sip::testing;

namespace {

using Steady = std::chrono::steady_clock;

Context limit(std::chrono::milliseconds d = 5000ms) { return Context::background().withTimeout(d); }

void spinUntil(Steady::time_point t) {
  while (Steady::now() < t) {
  }
}

// The phone's own user agent and dialog layer on loopback, not registered anywhere.
struct PhoneSide {
  std::shared_ptr<sip::UserAgent> ua = *sip::UserAgent::create({"1001", "127.0.0.1", std::nullopt, {}});
  std::shared_ptr<sip::DialogLayer> layer;
  Context serving = Context::background().withCancel();
  std::uint16_t port = 0;

  explicit PhoneSide(sip::DialogLayer::IncomingHandler onInvite = {}) {
    sip::DialogOptions o;
    o.transport.bindHost = "127.0.0.1";
    layer = sip::DialogLayer::create(ua, o, {media::defaultCodecs()});
    if (onInvite) {
      EXPECT_FALSE(layer->serve(serving, std::move(onInvite)));
      port = ua->contact("x").uri.port.value_or(0);
    }
  }
  ~PhoneSide() {
    serving.cancel();
    layer->close();
    ua->close();
  }
};

// The "ended" events of one call so far.
int endedEvents(EventRecorder& events, const std::string& id) {
  int n = 0;
  for (const auto& [name, payload] : events.all()) {
    if (name == "ended" && payload["id"] == id) ++n;
  }
  return n;
}

bool awaitEnded(EventRecorder& events, const std::string& id, std::chrono::milliseconds wait) {
  return events.awaitWhere("ended", [&](const nlohmann::json& p) { return p["id"] == id; }, wait).has_value();
}

// What a scripted callee saw of one call.
struct FarCall {
  bool answered = false;  // a 200 went out
  bool acked = false;     // and was acknowledged
  bool byed = false;      // and the dialog it opened was ended
};

// Rings, answers at a moment it announces beforehand (unless a CANCEL came first), and then serves the
// caller's ACK, CANCEL and BYE until the call is over on the wire.
FarCall playCallee(peers::RawPeer& raw, std::uint16_t rtpPort, std::promise<Steady::time_point>& answerAt) {
  FarCall far;
  auto invite = raw.expect("INVITE", 5000ms);
  if (!invite) {
    answerAt.set_value(Steady::now());
    return far;
  }
  raw.send(peers::rawAnswer(*invite, 180, "Ringing", raw));
  const auto at = Steady::now() + 3ms;
  answerAt.set_value(at);
  bool refused = false, refusalAcked = false;
  auto serve = [&](const sip::Message& m) {
    if (m.method() == "CANCEL") {
      raw.send(peers::rawAnswer(m, 200, "OK", raw));
      if (!far.answered && !refused) {
        raw.send(peers::rawAnswer(*invite, 487, "Request Terminated", raw));
        refused = true;
      }
    } else if (m.method() == "ACK") {
      far.acked = far.acked || far.answered;
      refusalAcked = refusalAcked || refused;
    } else if (m.method() == "BYE") {
      raw.send(peers::rawAnswer(m, 200, "OK", raw));
      far.byed = true;
    }
  };
  auto isRequest = [](const sip::Message& m) { return m.isRequest(); };
  while (Steady::now() < at) {
    if (auto m = raw.next(isRequest, 2ms)) serve(*m);  // polls 1 ms at a time: the answer may be 1 ms late
  }
  if (!refused) {
    sip::Message ok = peers::rawAnswer(*invite, 200, "OK", raw);
    ok.setBody(peers::plainSdp(rtpPort), "application/sdp");
    raw.send(ok);
    far.answered = true;
  }
  // Over once the answered call was ended or the refusal acknowledged; five quiet seconds end the wait (a
  // busy machine can stall the phone's threads for a second).
  while (far.answered ? !far.byed : !refusalAcked) {
    auto m = raw.next(isRequest, 5000ms);
    if (!m) break;
    serve(*m);
  }
  return far;
}

}  // namespace

// The hang-up lands anywhere from just before the far end answers to just after: every call ends once,
// with the hang-up's (empty) cause, and every answer that went out is acknowledged and ended with a BYE.
TEST(HangupRace, HangupAroundTheAnswerOfAnOutgoingCall) {
  ManualClock clock;
  CallRig rig(&clock);
  config::Settings s = config::Defaults();
  s.Account.Enabled = false;
  rig.phone->Configure(s);
  PhoneSide phone;
  peers::RawPeer raw, rtpSink;
  const sip::Uri target = sip::Uri::sip("2000", "127.0.0.1", raw.port());

  constexpr int kCalls = 240;
  int answered = 0, leftActive = 0, noAck = 0, noBye = 0, endedTwice = 0, withCause = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto offset = std::chrono::microseconds((i % 60 - 40) * 75);  // -3 ms .. +1.4 ms
    auto c = Call::create(*rig.phone, "out", "2000", "");
    c->setState("calling");
    rig.phone->addCall(c);
    std::promise<Steady::time_point> answerAt;
    auto answerTime = answerAt.get_future();
    auto far = std::async(std::launch::async, [&] { return playCallee(raw, rtpSink.port(), answerAt); });
    std::thread dialling([&] { c->dial(*phone.layer, target); });

    spinUntil(answerTime.get() + offset);
    c->Hangup();
    if (!awaitEnded(rig.events, c->ID, 5000ms)) {
      ++leftActive;
      c->Hangup();  // the lost hang-up, again, so that the test can go on
    }
    dialling.join();
    FarCall seen = far.get();
    answered += seen.answered;
    noAck += seen.answered && !seen.acked;
    noBye += seen.answered && !seen.byed;
    endedTwice += endedEvents(rig.events, c->ID) != 1;
    withCause += !c->Info().Cause.empty();
  }
  std::printf("hang-ups around the answer: %d calls, %d answered on the wire; %d left active, %d answers without "
              "ACK, %d far-end dialogs without BYE, %d calls not ended exactly once, %d with a cause\n",
              kCalls, answered, leftActive, noAck, noBye, endedTwice, withCause);
  EXPECT_EQ(leftActive, 0);
  EXPECT_EQ(noAck, 0);
  EXPECT_EQ(noBye, 0);
  EXPECT_EQ(endedTwice, 0);
  EXPECT_EQ(withCause, 0);
  EXPECT_TRUE(rig.phone->list().empty());
}

// The hang-up lands while the phone answers an incoming call: a 200 that goes out after it is followed by
// a BYE; one that did not go out yet is replaced by a refusal.
TEST(HangupRace, HangupWhileAnIncomingCallIsAnswered) {
  CallRig rig;
  config::Settings s = config::Defaults();
  s.Account.Enabled = false;
  rig.phone->Configure(s);
  sip::Mailbox<std::shared_ptr<sip::ServerDialog>> invites;
  PhoneSide phone([invites](std::shared_ptr<sip::ServerDialog> d) {
    d->respond(180, "Ringing");
    invites.push(d);
    d->context().wait();  // the dialog stays served until it ends
  });
  peers::Peer caller("alice");

  // One call from alice, answered on a thread of its own as the phone's incoming-call handler does; the
  // hang-up comes `offset` after the answer starts, or once the answer is done when there is none.
  struct Outcome {
    FarCall far;
    bool leftActive = false;
    int ended = 0;
    Steady::duration answering{};
  };
  auto oneCall = [&](std::optional<Steady::duration> offset) {
    Outcome o;
    auto out = *caller.layer->newClientDialog(sip::Uri::sip("1001", "127.0.0.1", phone.port));
    auto farSide = std::async(std::launch::async, [out] {
      FarCall far;
      if (!out->invite(limit(), {})) return far;
      far.answered = true;
      far.acked = !out->ack(limit());
      far.byed = out->context().waitFor(3s);
      return far;
    });
    auto d = invites.pop(limit());
    if (!d) return o;
    auto c = Call::create(*rig.phone, "in", "alice", "");
    {
      std::lock_guard lk(c->mu);
      c->g.server = *d;
    }
    c->setState("answering");
    rig.phone->addCall(c);
    const auto start = Steady::now();
    std::promise<Steady::duration> answeredAfter;
    auto answerTime = answeredAfter.get_future();
    std::thread answering([c, d = *d, start, &answeredAfter] {
      Error err = c->answerMedia(*d);
      answeredAfter.set_value(Steady::now() - start);
      if (err) {
        c->finish("error");
        return;
      }
      c->run(d->context());
    });
    if (offset) {
      spinUntil(start + *offset);
    } else {
      answerTime.wait();
    }
    c->Hangup();
    o.leftActive = !awaitEnded(rig.events, c->ID, 5000ms);
    answering.join();
    o.answering = answerTime.get();
    o.far = farSide.get();
    o.ended = endedEvents(rig.events, c->ID);
    return o;
  };

  // How long an answer takes here (load and sanitizers stretch it), the fastest of a few: the hang-ups are
  // spread over twice that.
  Steady::duration fastest = Steady::duration::max();
  for (int i = 0; i < 5; ++i) {
    Outcome calibration = oneCall(std::nullopt);
    ASSERT_TRUE(calibration.far.answered && calibration.far.byed);
    fastest = std::min(fastest, calibration.answering);
  }
  const auto spread = 2 * fastest;

  constexpr int kCalls = 200;
  int answered = 0, leftActive = 0, noBye = 0, endedTwice = 0;
  for (int i = 0; i < kCalls; ++i) {
    Outcome o = oneCall(spread * (i % 100) / 100);
    answered += o.far.answered;
    leftActive += o.leftActive;
    noBye += o.far.answered && !o.far.byed;
    endedTwice += o.ended != 1;
  }
  std::printf("hang-ups while answering (spread over %lld us): %d calls, %d answered on the wire; %d left active, "
              "%d far-end dialogs without BYE, %d calls not ended exactly once\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(spread).count()), kCalls,
              answered, leftActive, noBye, endedTwice);
  EXPECT_EQ(leftActive, 0);
  EXPECT_EQ(noBye, 0);
  EXPECT_EQ(endedTwice, 0);
  EXPECT_TRUE(rig.phone->list().empty());
}

// A settings change reopens the call's audio while the user puts the call on hold, the hold landing anywhere
// from before the reopen to after it: whichever wins, the held call keeps no stream, and the far end hears
// nothing that our microphone picks up while the call is held.
TEST(HoldRace, HoldAgainstAnAudioReopen) {
  CallRig rig;
  config::Audio a = config::Defaults().Audio;
  a.EchoSuppression = false;
  a.NoiseGate = false;
  rig.engine.Configure(a);
  // The microphone plays a quiet tone, and a loud one while the test has the call held.
  constexpr int kQuiet = 2000, kLoud = 12000;
  std::atomic<bool> held{false};
  rig.backend->setCaptureFeed([&held, t = std::make_shared<std::atomic<uint64_t>>(0)](
                                  const audio::NullDeviceInfo& info, std::span<std::byte> buf) {
    const double level = held ? kLoud : kQuiet;
    auto* out = reinterpret_cast<int16_t*>(buf.data());
    for (size_t i = 0; i < buf.size() / 2; ++i) {
      out[i] = static_cast<int16_t>(level * std::sin(2 * M_PI * 1000 * double((*t)++) / info.sampleRate));
    }
  });

  std::shared_ptr<sip::RtpMedia> theirs;
  auto c = tesk::phone::testing::connectedCall(rig, theirs);
  ASSERT_TRUE(c);
  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });
  struct Stop {
    Context& dialog;
    std::thread& runner;
    ~Stop() {
      dialog.cancel();
      runner.join();
    }
  } stop{dialog, runner};
  for (auto until = Steady::now() + 10s; !c->getStream() && Steady::now() < until;) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(c->getStream()) << "the connected call's audio opens";

  // How long a reopen takes here (load and sanitizers stretch it), the median of a few: the holds are spread
  // over twice that.
  std::vector<Steady::duration> reopens;
  for (int i = 0; i < 9; ++i) {
    auto start = Steady::now();
    rig.phone->ApplyAudio();
    reopens.push_back(Steady::now() - start);
  }
  std::nth_element(reopens.begin(), reopens.begin() + 4, reopens.end());
  const auto spread = 2 * reopens[4];

  constexpr int kRounds = 500;
  int heldWithStream = 0, notHeld = 0, resumedWithoutStream = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Steady::now() + 1ms;
    std::thread reopen([&] {
      spinUntil(start);
      rig.phone->ApplyAudio();
    });
    spinUntil(start + spread * (i % 50) / 50);
    ASSERT_FALSE(c->hold(true));
    reopen.join();
    notHeld += c->State() != "held";
    heldWithStream += c->getStream() != nullptr;
    // Held for a few microphone periods: long enough for a stream left to the call to send what it hears.
    held = true;
    std::this_thread::sleep_for(30ms);
    held = false;
    ASSERT_FALSE(c->hold(false));
    resumedWithoutStream += c->getStream() == nullptr;
  }
  // Packets keep their order on loopback: once a few more have come, every packet of the rounds has been heard.
  const size_t heardInRounds = far.heardSoFar().size();
  for (auto until = Steady::now() + 10s; far.heardSoFar().size() < heardInRounds + 5 && Steady::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  int micWhileHeld = 0, loudest = 0;
  for (const auto& p : far.heardSoFar()) {
    micWhileHeld += p.loudest > (kQuiet + kLoud) / 2;
    loudest = std::max(loudest, int{p.loudest});
  }
  std::printf("hold against reopen (spread over %lld us): %d rounds; %d held calls with a stream, %d microphone "
              "packets while held (loudest sample heard %d), %d not held, %d resumed without a stream\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(spread).count()), kRounds,
              heldWithStream, micWhileHeld, loudest, notHeld, resumedWithoutStream);
  EXPECT_EQ(heldWithStream, 0);
  EXPECT_EQ(micWhileHeld, 0);
  EXPECT_EQ(notHeld, 0);
  EXPECT_EQ(resumedWithoutStream, 0);
  EXPECT_GT(loudest, kQuiet / 2) << "the far end hears the microphone while the call is not held";
}
