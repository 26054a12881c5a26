// A connected call over real RTP on loopback: a far end made of the media layer's own RTP media, the phone's
// side fed by the null audio backend's microphone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/device_id.hpp"
#include "call_rig.hpp"
#include "far_end.hpp"
#include "media/pcm.hpp"
#include "phone/device_loss.hpp"
#include "sip/dialog_media.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::CallRig;
using tesk::phone::testing::connectedCall;
using tesk::phone::testing::FarEnd;
using tesk::phone::testing::openMedia;

namespace {

using Steady = std::chrono::steady_clock;

// How much later than its place in a 20 ms rhythm the latest of these moments came, the rhythm set by the
// moments themselves (the earliest against it is on time).
Steady::duration worstLateness(const std::vector<Steady::time_point>& moments) {
  if (moments.empty()) return {};
  std::vector<Steady::time_point> due;
  for (size_t k = 0; k < moments.size(); ++k) due.push_back(moments[k] - static_cast<int64_t>(k) * 20ms);
  return *std::max_element(due.begin(), due.end()) - *std::min_element(due.begin(), due.end());
}

// The loudest sample each output device played since the last look, by device id text. Made before the rig, it
// outlives the rig's devices.
struct PlayedLevels {
  std::mutex mu;
  std::map<std::string, int> loudest;

  void attach(audio::NullBackend& backend) {
    backend.setPlaybackTap([this](const audio::NullDeviceInfo& info, std::span<const std::byte> buf) {
      const auto* x = reinterpret_cast<const int16_t*>(buf.data());
      int p = 0;
      for (size_t i = 0; i < buf.size() / 2; ++i) p = std::max(p, std::abs(int{x[i]}));
      std::lock_guard lk(mu);
      auto& l = loudest[info.id ? audio::deviceIdText(*info.id) : "default"];
      l = std::max(l, p);
    });
  }
  // Waits until the device has played the far end's tone (anew, from the call).
  bool plays(const std::string& id) {
    {
      std::lock_guard lk(mu);
      loudest.erase(id);
    }
    for (auto until = Steady::now() + 10s; Steady::now() < until; std::this_thread::sleep_for(20ms)) {
      std::lock_guard lk(mu);
      if (loudest[id] > 3000) return true;
    }
    return false;
  }
};

}  // namespace

TEST(CallAudio, MicReachesTheFarEndMuteSendsSilenceAndTheRecordingHoldsBothSides) {
  CallRig rig;
  config::Audio a = config::Defaults().Audio;
  a.EchoSuppression = false;
  a.NoiseGate = false;
  rig.engine.Configure(a);
  rig.feedMicrophoneTone();

  std::shared_ptr<sip::RtpMedia> theirs;
  auto c = connectedCall(rig, theirs);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Info().Codec, "PCMA");
  EXPECT_FALSE(c->Info().Secure);
  std::string dir = ::testing::TempDir() + "/rec-" + std::to_string(::getpid());
  ASSERT_FALSE(c->startRecording(dir + "/calls"));  // the missing folders are made

  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });

  EXPECT_GT(far.listen(600ms), 3000) << "the microphone's tone reaches the far end";
  c->setMuted(true);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(far.listen(400ms), 50) << "muted: silence";
  c->setMuted(false);
  EXPECT_GT(far.listen(600ms), 3000);
  ASSERT_TRUE(rig.events.awaitEvent("stats"));

  dialog.cancel();
  runner.join();
  auto events = rig.events.all();
  std::vector<std::string> tail;
  for (size_t i = events.size() - 2; i < events.size(); ++i) tail.push_back(events[i].first);
  EXPECT_EQ(tail, (std::vector<std::string>{"info", "ended"}));
  std::string saved = events[events.size() - 2].second.get<std::string>();
  ASSERT_EQ(saved.rfind("Gravação salva: ", 0), 0u) << saved;
  std::string path = saved.substr(std::string("Gravação salva: ").size());
  EXPECT_NE(path.find("_efetuada_1002.wav"), std::string::npos);
  EXPECT_EQ(events.back().second["recording"], false);

  for (const auto& [name, payload] : events) {
    if (name != "stats") continue;
    EXPECT_GT(payload["tx"].get<int>(), 0);
    EXPECT_GT(payload["rx"].get<int>(), 0);
    EXPECT_EQ(payload["codec"], "PCMA");
  }

  auto peaks = tesk::phone::testing::readPeaks(path);
  EXPECT_EQ(peaks.channels, 2);
  EXPECT_GT(peaks.frames, 2000u);
  EXPECT_GT(peaks.left, 3000) << "our microphone on the left";
  EXPECT_GT(peaks.right, 3000) << "the far end on the right";
}

TEST(CallAudio, ARecordingWhoseFolderIsRemovedEndsWithAnErrorAndNoSavedNotice) {
  CallRig rig;
  rig.feedMicrophoneTone();
  auto ours = openMedia();
  auto theirs = openMedia();
  ASSERT_TRUE(ours && theirs);
  auto offer = ours->createOffer(media::Direction::SendRecv);
  auto answer = theirs->answerOffer(*offer);
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_FALSE(ours->acceptAnswer(*answer));
  auto c = rig.call("out", "calling", "1003");
  ASSERT_FALSE(c->setDialogMedia(ours));
  const std::string dir = ::testing::TempDir() + "/rec-gone-" + std::to_string(::getpid());
  ASSERT_FALSE(c->startRecording(dir));

  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });
  EXPECT_GT(far.listen(600ms), 3000) << "the call's audio flows, so the recorder is being fed";
  std::filesystem::remove_all(dir);

  auto told = rig.events.awaitWhere("error", [](const nlohmann::json&) { return true; });
  ASSERT_TRUE(told) << "the failure reaches the front end";
  EXPECT_EQ(told->get<std::string>().rfind("A gravação foi interrompida: ", 0), 0u) << *told;
  EXPECT_FALSE(c->recording());
  // The call screen hears that the recording stopped: the last call event after the error says so.
  auto lastCallAfterError = [&]() -> std::optional<nlohmann::json> {
    std::optional<nlohmann::json> last;
    bool afterError = false;
    for (const auto& [name, payload] : rig.events.all()) {
      afterError = afterError || name == "error";
      if (afterError && name == "call") last = payload;
    }
    return last;
  };
  for (int i = 0; i < 100 && !lastCallAfterError(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(lastCallAfterError());
  EXPECT_EQ((*lastCallAfterError())["recording"], false);

  dialog.cancel();
  runner.join();
  int errors = 0;
  for (const auto& [name, payload] : rig.events.all()) {
    if (name == "error") ++errors;
    if (name == "info") ADD_FAILURE() << "no saved notice for a recording without its end: " << payload;
  }
  EXPECT_EQ(errors, 1);
}

// A microphone that hands over its audio 2 s at a time: we still send 50 packets a second, evenly, with the
// RTP clock (a frame per packet) on the wall clock, not a burst of late audio after each block on top of the
// silence sent while waiting for it; the block's newest audio still reaches the far end.
TEST(CallAudio, AMicrophoneOfLargeLateBlocksStillSendsFiftyPacketsASecond) {
  constexpr auto kRun = 7s;
  CallRig rig;
  rig.backend->setCaptureBlock(2000ms);
  config::Audio a = config::Defaults().Audio;
  a.EchoSuppression = false;
  a.NoiseGate = false;
  rig.engine.Configure(a);
  rig.feedMicrophoneTone();
  std::shared_ptr<sip::RtpMedia> theirs;
  auto c = connectedCall(rig, theirs);
  ASSERT_TRUE(c);
  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });
  std::this_thread::sleep_for(kRun);
  auto packets = far.heardSoFar();
  dialog.cancel();
  runner.join();

  ASSERT_GT(packets.size(), 100u);
  // The busiest 100 ms: five packets in an even rhythm, a dozen where a block's newest frames go at once (a
  // busy machine that holds the sender up adds some); the late audio of a whole block sent on top of the
  // silence would be a hundred.
  size_t busiest = 0;
  for (size_t i = 0, j = 0; j < packets.size(); ++j) {
    while (packets[j].at - packets[i].at >= 100ms) ++i;
    busiest = std::max(busiest, j - i + 1);
  }
  EXPECT_LE(busiest, 40u);
  // Packets (each a frame of the RTP clock) against the time they span, a block's waiting at either end aside.
  const double span = std::chrono::duration<double>(packets.back().at - packets.front().at).count();
  const double rtp = static_cast<double>(packets.size() - 1) * 0.020;
  EXPECT_NEAR(rtp / span, 1.0, 0.03) << packets.size() << " packets in " << span << " s";
  EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [](const FarEnd::Packet& p) { return p.loudest > 3000; }))
      << "the microphone's tone reaches the far end";
}

// The audio devices carry a call's media while they run. Devices that stall (here: their clock never moves)
// leave it to the call's own thread, which still takes in the far end's packets and keeps our stream going.
TEST(CallAudio, StalledDevicesLeaveTheMediaToTheCallsThread) {
  ManualClock stalled;
  CallRig rig(&systemClock(), &stalled);
  std::shared_ptr<sip::RtpMedia> theirs;
  auto c = connectedCall(rig, theirs);
  ASSERT_TRUE(c);
  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });
  auto stats = rig.events.awaitWhere("stats", [](const nlohmann::json&) { return true; });
  int heard;
  {
    std::lock_guard lk(far.mu);
    heard = far.heard;
  }
  dialog.cancel();
  runner.join();
  ASSERT_TRUE(stats);
  EXPECT_GT((*stats)["rx"].get<int>(), 50) << stats->dump();  // 2 s of the far end's 20 ms packets
  EXPECT_GE(heard, 5) << "silent frames while no microphone frame comes";
}

// The disk under a recording stops for 500 ms at every write, the first one as the recording starts: the call's
// playback and its sending keep their 20 ms rhythm all the same. No device callback waits on the disk (on an
// idle machine none takes more than a period, so no period is late by more than one); the rhythm as played and
// as heard at the far end, which a busy machine's scheduling also shakes, stays far from the disk's stalls.
TEST(CallAudio, ASlowDiskUnderARecordingLeavesTheCallsRhythmAlone) {
  constexpr auto kStall = 500ms;
  std::atomic<bool> slow{false};
  std::atomic<int> stalls{0};
  PhoneOptions o;
  o.beforeRecordingWrite = [&] {
    if (!slow) return;
    ++stalls;
    std::this_thread::sleep_for(kStall);
  };
  CallRig rig(&systemClock(), &systemClock(), o);
  config::Audio a = config::Defaults().Audio;
  a.EchoSuppression = false;
  a.NoiseGate = false;
  rig.engine.Configure(a);
  rig.feedMicrophoneTone();
  std::mutex mu;
  std::vector<std::pair<uint64_t, Steady::time_point>> played;  // device, end of each period
  rig.backend->setPlaybackTap([&](const audio::NullDeviceInfo& info, std::span<const std::byte>) {
    std::lock_guard lk(mu);
    played.emplace_back(info.serial, Steady::now());
  });

  std::shared_ptr<sip::RtpMedia> theirs;
  auto c = connectedCall(rig, theirs, "1004");
  ASSERT_TRUE(c);
  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });
  for (auto until = Steady::now() + 10s; far.heardSoFar().size() < 10 && Steady::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(far.heardSoFar().size(), 10u) << "the call's audio flows";

  const auto from = Steady::now();
  rig.timed->reset();
  slow = true;
  const std::string dir = ::testing::TempDir() + "/rec-slow-" + std::to_string(::getpid());
  EXPECT_FALSE(c->startRecording(dir));
  // The start's own write and two of the writer's, with the audio flowing into the queue meanwhile.
  for (auto until = Steady::now() + 30s; stalls < 3 && Steady::now() < until;) std::this_thread::sleep_for(5ms);
  EXPECT_GE(stalls, 3);
  slow = false;
  c->stopRecording();
  const auto to = Steady::now();
  const auto playbackCallback = rig.timed->longest(audio::DeviceKind::Playback);
  const auto captureCallback = rig.timed->longest(audio::DeviceKind::Capture);
  dialog.cancel();
  runner.join();

  std::vector<Steady::time_point> playback, sent;
  {
    std::lock_guard lk(mu);
    for (const auto& [device, at] : played) {
      if (device == played.front().first && at >= from && at <= to) playback.push_back(at);
    }
  }
  for (const auto& p : far.heardSoFar()) {
    if (p.at >= from && p.at <= to) sent.push_back(p.at);
  }
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto ms = [](Steady::duration d) { return static_cast<long long>(duration_cast<milliseconds>(d).count()); };
  std::printf("slow recording disk (%d stalls of %lld ms over %lld ms): longest playback callback %lld ms, longest "
              "capture callback %lld ms; %zu playback periods, worst %lld ms late; %zu packets at the far end, worst "
              "%lld ms late\n",
              stalls.load(), ms(kStall), ms(to - from), ms(playbackCallback), ms(captureCallback), playback.size(),
              ms(worstLateness(playback)), sent.size(), ms(worstLateness(sent)));
  EXPECT_GT(playback.size(), 50u);
  EXPECT_GT(sent.size(), 50u);
  // A callback waiting on the disk would take the stall's 500 ms; a busy machine's scheduling alone has held one
  // for about 100 ms beside the whole unit group, which the printed figures show.
  EXPECT_LT(playbackCallback, kStall / 2) << "playback (and what it takes in and sends) never waits on the disk";
  EXPECT_LT(captureCallback, kStall / 2) << "sending never waits on the disk";
  EXPECT_LT(worstLateness(playback), kStall / 2) << "playback kept its rhythm";
  EXPECT_LT(worstLateness(sent), kStall / 2) << "sending kept its rhythm";
  auto saved = rig.events.awaitWhere("info", [](const nlohmann::json&) { return true; });
  ASSERT_TRUE(saved) << "the recording is saved";
  auto peaks = tesk::phone::testing::readPeaks(saved->get<std::string>().substr(std::string("Gravação salva: ").size()));
  EXPECT_GT(peaks.left, 3000) << "our microphone reached the file";
}

// A headset unplugged mid-call: the call's audio goes on through the system default device and the user hears
// which device went; a device chosen afterwards in the settings takes over, and the call never ends.
TEST(CallAudio, AnUnpluggedHeadsetGivesWayToTheSystemDefaultWithoutEndingTheCall) {
  const std::string headset = "Fone USB", headsetMic = "Fone USB Microfone", speakers = "Caixas HDMI";
  auto idOf = [](const std::string& name) { return audio::deviceIdText(audio::identifierFromName(name)); };
  struct Case {
    const char* what;
    bool output, input;  // which of the headset's devices go
  } cases[] = {{"output", true, false}, {"input", false, true}, {"both", true, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    PlayedLevels played;
    CallRig rig;
    rig.backend->plug(audio::DeviceKind::Playback, headset);
    rig.backend->plug(audio::DeviceKind::Capture, headsetMic);
    config::Audio a = config::Defaults().Audio;
    a.EchoSuppression = false;
    a.NoiseGate = false;
    a.OutputDevice = idOf(headset);
    a.InputDevice = idOf(headsetMic);
    rig.engine.Configure(a);
    rig.feedMicrophoneTone();
    played.attach(*rig.backend);
    auto plays = [&](const std::string& id) { return played.plays(id); };
    auto farEndHears = [](FarEnd& far) {
      for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (far.listen(200ms) > 3000) return true;
      }
      return false;
    };

    std::shared_ptr<sip::RtpMedia> theirs;
    auto c = connectedCall(rig, theirs);
    ASSERT_TRUE(c);
    FarEnd far(theirs);
    Context dialog = Context::background().withCancel();
    std::thread runner([&] { c->run(dialog); });
    struct Join {
      Context& dialog;
      std::thread& runner;
      ~Join() {
        dialog.cancel();
        runner.join();
      }
    } join{dialog, runner};

    ASSERT_TRUE(plays(idOf(headset)));
    ASSERT_TRUE(farEndHears(far));
    if (k.output) rig.backend->unplug(audio::DeviceKind::Playback, headset);
    if (k.input) rig.backend->unplug(audio::DeviceKind::Capture, headsetMic);

    std::vector<std::string> gone;
    if (k.output) gone.push_back(headset);
    if (k.input) gone.push_back(headsetMic);
    for (const auto& name : gone) {
      std::string told = kStandInPrefix + name + kStandInSuffix;
      EXPECT_TRUE(rig.events.awaitWhere("error", [&](const nlohmann::json& t) { return t == told; })) << told;
    }
    EXPECT_TRUE(plays(k.output ? "default" : idOf(headset))) << "the far end is heard";
    EXPECT_TRUE(farEndHears(far)) << "the microphone reaches the far end";

    // The user picks the speakers in the settings: the call's audio moves there.
    rig.backend->plug(audio::DeviceKind::Playback, speakers);
    a.OutputDevice = idOf(speakers);
    rig.engine.Configure(a);
    rig.phone->ApplyAudio();
    EXPECT_TRUE(plays(idOf(speakers)));
    EXPECT_TRUE(farEndHears(far));

    EXPECT_EQ(c->State(), "active");
    for (const auto& [name, payload] : rig.events.all()) {
      EXPECT_NE(name, "ended");
      if (name == "error") {
        bool known = false;
        for (const auto& g : gone) known = known || payload == kStandInPrefix + g + kStandInSuffix;
        EXPECT_TRUE(known) << payload;
      }
    }
  }
}

// A chosen headset that is not there as calls begin: the user hears of it once, not at every call. Plugged
// back in during a call, it takes the call back from the system default.
TEST(CallAudio, AMissingHeadsetIsToldOnceAndTakesTheCallBackWhenPluggedIn) {
  const std::string headset = "Fone USB";
  const std::string headsetId = audio::deviceIdText(audio::identifierFromName(headset));
  PlayedLevels played;
  CallRig rig;
  rig.backend->plug(audio::DeviceKind::Playback, headset);
  rig.backend->unplug(audio::DeviceKind::Playback, headset);
  config::Audio a = config::Defaults().Audio;
  a.OutputDevice = headsetId;
  rig.engine.Configure(a);
  played.attach(*rig.backend);
  auto plays = [&](const std::string& id) { return played.plays(id); };

  constexpr int kCalls = 3;
  for (int n = 1; n <= kCalls; ++n) {
    SCOPED_TRACE(n);
    std::shared_ptr<sip::RtpMedia> theirs;
    auto c = connectedCall(rig, theirs);
    ASSERT_TRUE(c);
    FarEnd far(theirs);
    Context dialog = Context::background().withCancel();
    std::thread runner([&] { c->run(dialog); });
    EXPECT_TRUE(plays("default")) << "the system default stands in";
    if (n == kCalls) {
      rig.backend->plug(audio::DeviceKind::Playback, headset);
      EXPECT_TRUE(plays(headsetId)) << "the headset takes the call back";
      EXPECT_EQ(c->State(), "active");
    }
    dialog.cancel();
    runner.join();
  }
  int told = 0;
  for (const auto& [name, payload] : rig.events.all()) {
    if (name == "error") {
      EXPECT_EQ(payload, kStandInPrefix + headset + kStandInSuffix);
      ++told;
    }
  }
  EXPECT_EQ(told, 1) << "in " << kCalls << " calls";
}
