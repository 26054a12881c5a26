// A connected call over real RTP on loopback: a far end made of the media layer's own RTP media, the phone's
// side fed by the null audio backend's microphone.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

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

using Steady = std::chrono::steady_clock;

namespace {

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
  rig.feedPlainMicrophoneTone();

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

  EXPECT_TRUE(far.hears(3000)) << "the microphone's tone reaches the far end";
  c->setMuted(true);
  EXPECT_TRUE(far.hearsQuiet(50)) << "muted: silence";
  c->setMuted(false);
  EXPECT_TRUE(far.hears(3000));
  ASSERT_TRUE(rig.events.awaitEvent("stats"));

  dialog.cancel();
  runner.join();
  // The file is finished in the background: its notice may come before or after the call's end.
  auto savedNotice = rig.events.awaitWhere("info", [](const nlohmann::json&) { return true; });
  ASSERT_TRUE(savedNotice);
  auto events = rig.events.all();
  auto ended = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first == "ended"; });
  ASSERT_NE(ended, events.end());
  EXPECT_EQ(ended->second["recording"], false);
  std::string saved = savedNotice->get<std::string>();
  ASSERT_EQ(saved.rfind("Gravação salva: ", 0), 0u) << saved;
  std::string path = saved.substr(std::string("Gravação salva: ").size());
  EXPECT_NE(path.find("_efetuada_1002.wav"), std::string::npos);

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
  EXPECT_TRUE(far.hears(3000)) << "the call's audio flows, so the recorder is being fed";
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

// "Gravar todas as chamadas automaticamente" into a folder that cannot be written: the user is told, as when
// "Gravar" fails by hand, and the call goes on unrecorded.
TEST(CallAudio, AnAutomaticRecordingThatCannotStartIsToldAndTheCallGoesOn) {
  const std::string dir = ::testing::TempDir() + "/rec-readonly-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Root writes where a mode forbids it: it gets a folder in sysfs, where no one can make one.
  const std::string folder = ::geteuid() == 0 ? "/sys/gravacoes" : dir + "/gravacoes";
  CallRig rig;
  rig.feedMicrophoneTone();
  config::Settings s = config::Defaults();
  s.Account.Enabled = false;
  s.Calls.RecordCalls = true;
  s.Calls.RecordingsDir = folder;
  rig.phone->Configure(s);

  std::shared_ptr<sip::RtpMedia> theirs;
  auto c = connectedCall(rig, theirs);
  ASSERT_TRUE(c);
  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });
  auto told = rig.events.awaitWhere("error", [](const nlohmann::json&) { return true; });
  EXPECT_TRUE(far.hears(3000)) << "the call goes on";
  EXPECT_FALSE(c->recording());
  dialog.cancel();
  runner.join();
  ASSERT_TRUE(told) << "the user hears of it";
  EXPECT_EQ(told->get<std::string>().rfind("Não foi possível gravar a chamada: ", 0), 0u) << *told;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);
}

// A microphone that hands over its audio 2 s at a time: we still send 50 packets a second, evenly, with the
// RTP clock (a frame per packet) on the wall clock, not a burst of late audio after each block on top of the
// silence sent while waiting for it; the block's newest audio still reaches the far end.
TEST(CallAudio, AMicrophoneOfLargeLateBlocksStillSendsFiftyPacketsASecond) {
  constexpr auto kRun = 7s;
  CallRig rig;
  rig.backend->setCaptureBlock(2000ms);
  rig.feedPlainMicrophoneTone();
  std::shared_ptr<sip::RtpMedia> theirs;
  auto c = connectedCall(rig, theirs);
  ASSERT_TRUE(c);
  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  const auto started = Steady::now();  // before the call's sending starts its clock
  std::thread runner([&] { c->run(dialog); });
  std::this_thread::sleep_for(kRun);
  auto packets = far.heardSoFar();
  dialog.cancel();
  runner.join();

  ASSERT_GT(packets.size(), 100u);
  // Packets (each a frame of the RTP clock) against the time since the sending began: never more than the wall
  // clock allows, give or take the frames of one turn. A block's late audio sent on top of the silence sent while
  // waiting for it is a second of frames for every two; a busy machine that holds the sender up can only make
  // fewer, or send what fell due at once.
  const double span = std::chrono::duration<double>(packets.back().at - started).count();
  const double rtp = static_cast<double>(packets.size() - 1) * 0.020;
  EXPECT_LE(rtp, span + 0.1) << packets.size() << " packets in " << span << " s";
  EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [](const FarEnd::Packet& p) { return p.loudest > 3000; }))
      << "the microphone's tone reaches the far end";
}

// A call whose devices a busy sound server is slow to open (an outgoing call here; incoming calls share the
// path): the far end hears us from the call's clock at once, silence until the microphone comes, the far end's
// BYE ends the call at once, and the devices that open after the end are closed again.
TEST(CallAudio, ACallWhoseDevicesAreStillOpeningSendsAndEndsAtOnce) {
  // Declared before the rig: the phone's opening task may still be inside the hold when the test ends.
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
  std::atomic<int> held{0};
  CallRig rig;
  rig.feedPlainMicrophoneTone();
  rig.timed->setBeforeOpen([&](const audio::DeviceConfig& cfg) {
    if (cfg.format != audio::SampleFormat::S16) return;
    ++held;
    released.wait();
  });
  std::shared_ptr<sip::RtpMedia> theirs;
  auto c = connectedCall(rig, theirs);
  ASSERT_TRUE(c);
  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });
  // Whatever the outcome, the open goes on and the call's run returns before the rig goes.
  struct LetGo {
    std::promise<void>& p;
    Context& dialog;
    std::thread& runner;
    void now() {
      if (!runner.joinable()) return;
      p.set_value();
      dialog.cancel();
      runner.join();
    }
    ~LetGo() { now(); }
  } letGoAtEnd{letGo, dialog, runner};
  for (auto until = Steady::now() + 10s; held == 0 && Steady::now() < until;) std::this_thread::sleep_for(5ms);
  ASSERT_GT(held.load(), 0) << "the call's devices open";
  for (auto until = Steady::now() + 10s; far.heardSoFar().size() < 10 && Steady::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(far.heardSoFar().size(), 10u) << "our packets while the devices open";
  dialog.cancel();  // the far end's BYE
  EXPECT_TRUE(rig.events.awaitEvent("ended")) << "the call ended while its devices still open";
  EXPECT_EQ(c->State(), "ended");
  letGoAtEnd.now();
  for (auto until = Steady::now() + 10s; !rig.backend->running().empty() && Steady::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(rig.backend->running().empty()) << "a device opened after the end stayed open";
  EXPECT_EQ(c->getStream(), nullptr);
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
  // Whenever the busy machine lets them come: more than 50 of the far end's packets taken in (a stats event
  // says so) and silent frames of ours, one every 20 ms, while no microphone frame comes.
  auto stats = rig.events.awaitWhere("stats", [](const nlohmann::json& s) { return s["rx"].get<int>() > 50; }, 60s);
  for (auto until = Steady::now() + 60s; far.heardSoFar().size() < 5 && Steady::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  const size_t heard = far.heardSoFar().size();
  dialog.cancel();
  runner.join();
  EXPECT_TRUE(stats) << "the far end's packets are taken in without the devices";
  EXPECT_GE(heard, 5u) << "our stream goes on without the devices";
}

// A disk under the recordings that stops, on demand, at the next write, until released.
struct StoppingDisk {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  int held = 0;  // writes waiting

  void hold() {
    std::unique_lock lk(mu);
    if (!stopped) return;
    ++held;
    cv.notify_all();
    cv.wait(lk, [&] { return !stopped; });
    --held;
  }
  void stop() {
    std::lock_guard lk(mu);
    stopped = true;
  }
  bool awaitHeldWrite() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return held > 0; });
  }
  void release() {
    std::lock_guard lk(mu);
    stopped = false;
    cv.notify_all();
  }
};

// The disk under a recording stops while the call goes on: the call's devices keep playing and sending all the
// same. A device callback that waited on the disk (a write, or a lock the writer holds across one) would stop
// the call's audio for as long as the disk does, so the test counts the audio that flows while the disk is
// stopped and compares the longest callback with the length of the stop, not with the scheduler's rhythm.
TEST(CallAudio, ASlowDiskUnderARecordingLeavesTheCallsRhythmAlone) {
  auto disk = std::make_shared<StoppingDisk>();  // the recorder's thread may outlive the test
  PhoneOptions o;
  o.beforeRecordingWrite = [disk] { disk->hold(); };
  CallRig rig(&systemClock(), &systemClock(), o);
  rig.feedPlainMicrophoneTone();
  std::atomic<size_t> periodsPlayed{0};
  rig.backend->setPlaybackTap([&](const audio::NullDeviceInfo&, std::span<const std::byte>) { ++periodsPlayed; });

  std::shared_ptr<sip::RtpMedia> theirs;
  auto c = connectedCall(rig, theirs, "1004");
  ASSERT_TRUE(c);
  FarEnd far(theirs);
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });
  for (auto until = Steady::now() + 30s; far.heardSoFar().size() < 10 && Steady::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(far.heardSoFar().size(), 10u) << "the call's audio flows";

  const std::string dir = ::testing::TempDir() + "/rec-slow-" + std::to_string(::getpid());
  EXPECT_FALSE(c->startRecording(dir));
  disk->stop();
  ASSERT_TRUE(disk->awaitHeldWrite()) << "the writer reached the disk";
  // The disk is stopped, the writer held in it: 2 s of the call's audio (100 periods each way) must still flow.
  const auto stoppedAt = Steady::now();
  rig.timed->reset();
  const size_t heardAtStop = far.heardSoFar().size(), playedAtStop = periodsPlayed;
  for (auto until = Steady::now() + 60s;
       (far.heardSoFar().size() < heardAtStop + 100 || periodsPlayed < playedAtStop + 100) && Steady::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  const size_t sent = far.heardSoFar().size() - heardAtStop, played = periodsPlayed - playedAtStop;
  const auto playbackCallback = rig.timed->longest(audio::DeviceKind::Playback);
  const auto captureCallback = rig.timed->longest(audio::DeviceKind::Capture);
  const auto stop = Steady::now() - stoppedAt;
  disk->release();
  c->stopRecording();
  dialog.cancel();
  runner.join();

  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto ms = [](Steady::duration d) { return static_cast<long long>(duration_cast<milliseconds>(d).count()); };
  std::printf("recording disk stopped for %lld ms: %zu playback periods, %zu packets at the far end; longest "
              "playback callback %lld ms, longest capture callback %lld ms\n",
              ms(stop), played, sent, ms(playbackCallback), ms(captureCallback));
  EXPECT_GE(played, 100u) << "playback (and what it takes in and sends) never waits on the disk";
  EXPECT_GE(sent, 100u) << "sending never waits on the disk";
  EXPECT_LT(playbackCallback, stop / 2) << "no playback callback lasted as long as the disk's stop";
  EXPECT_LT(captureCallback, stop / 2) << "no capture callback lasted as long as the disk's stop";
  auto saved = rig.events.awaitWhere("info", [](const nlohmann::json&) { return true; }, 60s);
  ASSERT_TRUE(saved) << "the recording is saved";
  auto peaks = tesk::phone::testing::readPeaks(saved->get<std::string>().substr(std::string("Gravação salva: ").size()));
  EXPECT_GT(peaks.left, 3000) << "our microphone reached the file";
}

namespace {


// The header of a WAV file describes whole sample frames that the file holds (a write the disk still holds may
// have left more behind them, which readers skip).
void expectValidWav(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(b.size(), 44u);
  auto u32 = [&](size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24; };
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(u32(4), u32(40) + 36) << "RIFF size";
  EXPECT_LE(u32(40), b.size() - 44) << "data size";
  EXPECT_EQ(u32(40) % 4, 0u);
  EXPECT_GT(u32(40), 8000u) << "what was written before the disk stopped is kept";
}

}  // namespace

// The disk under a recording stops for good in the middle of a call, and the call ends by a hang-up or by the
// program's quit: our microphone stops reaching the far end at once (a frame in flight at most), the call ends,
// and the file is a valid WAV of what was written. A quit tells the user that the recording was cut.
TEST(CallAudio, ACallEndsAtOnceAndStopsTheMicrophoneWhenTheRecordingsDiskStops) {
  struct Case {
    const char* name;
    std::function<void(CallRig&, Call&)> end;
    bool quit;
  } cases[] = {
      {"hang-up", [](CallRig&, Call& c) { c.Hangup(); }, false},
      {"quit", [](CallRig& r, Call&) {
         r.phone->Shutdown();
         r.phone->Close();
       }, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto disk = std::make_shared<StoppingDisk>();  // the recorder's thread may outlive this case
    PhoneOptions o;
    o.beforeRecordingWrite = [disk] { disk->hold(); };
    CallRig rig(&systemClock(), &systemClock(), o);
    rig.feedPlainMicrophoneTone();
    std::shared_ptr<sip::RtpMedia> theirs;
    auto c = connectedCall(rig, theirs, "1005");
    ASSERT_TRUE(c);
    FarEnd far(theirs);
    Context dialog = Context::background().withCancel();
    std::thread runner([&] { c->run(dialog); });
    const std::string dir = ::testing::TempDir() + "/rec-stop-" + std::to_string(::getpid()) + "-" + k.name;
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(c->startRecording(dir));
    EXPECT_TRUE(far.hears(3000)) << "the microphone reaches the far end";
    std::this_thread::sleep_for(600ms);  // some of the call recorded before the disk stops

    disk->stop();
    ASSERT_TRUE(disk->awaitHeldWrite()) << "the recorder's writer waits on the disk";
    std::this_thread::sleep_for(300ms);  // more audio queues behind the held write
    std::atomic<Steady::rep> endedAt{Steady::time_point::max().time_since_epoch().count()};
    std::thread ender([&] {
      endedAt = Steady::now().time_since_epoch().count();
      k.end(rig, *c);
    });
    const bool ended = rig.events.awaitEvent("ended");
    const bool told = !k.quit || rig.events.awaitWhere("error", [](const nlohmann::json& t) {
      return t.get<std::string>().rfind("A gravação foi cortada", 0) == 0;
    });
    int micAfter = 0;
    for (const auto& p : far.heardSoFar()) {
      micAfter += p.at.time_since_epoch().count() > endedAt.load() && p.loudest > 2000;
    }
    EXPECT_TRUE(ended) << "the call ends while the disk is stopped";
    EXPECT_LE(micAfter, 1) << "microphone packets after the call's end";
    EXPECT_TRUE(told) << "a quit tells that the recording was cut";
    expectValidWav(dir);

    disk->release();
    ender.join();
    dialog.cancel();
    runner.join();
    if (!k.quit) {
      EXPECT_TRUE(rig.events.awaitWhere("info", [](const nlohmann::json&) { return true; }))
          << "once the disk is back the rest is written and the recording saved";
    }
    std::filesystem::remove_all(dir);
  }
}

// A headset unplugged mid-call: the call's audio goes on through the system default device and the user hears
// which device went; a device chosen afterwards in the settings takes over, and the call never ends. Also when
// the sound server lists the lost device a while longer (its first reopening fails; the user hears the call
// has no sound until the default takes over).
TEST(CallAudio, AnUnpluggedHeadsetGivesWayToTheSystemDefaultWithoutEndingTheCall) {
  const std::string headset = "Fone USB", headsetMic = "Fone USB Microfone", speakers = "Caixas HDMI";
  auto idOf = [](const std::string& name) { return audio::deviceIdText(audio::identifierFromName(name)); };
  struct Case {
    const char* what;
    bool output, input;  // which of the headset's devices go
    int listedFor = 0;   // listings that still show them
  } cases[] = {{"output", true, false},
               {"input", false, true},
               {"both", true, true},
               {"output, listed a while longer", true, false, 3},
               {"input, listed a while longer", false, true, 3}};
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
    auto farEndHears = [](FarEnd& far) { return far.hears(3000); };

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
    if (k.output) rig.backend->unplug(audio::DeviceKind::Playback, headset, k.listedFor);
    if (k.input) rig.backend->unplug(audio::DeviceKind::Capture, headsetMic, k.listedFor);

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
        for (const auto& g : gone) {
          known = known || payload == kStandInPrefix + g + kStandInSuffix ||
                  (k.listedFor > 0 && payload == kLostPrefix + g + kLostSuffix);
        }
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
