// The engine on real devices: SDL over a PulseAudio daemon of the test's own, with null sinks whose
// monitors are recorded and a sine source as the microphone.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/device_id.hpp"
#include "audio/engine.hpp"
#include "audio/stream.hpp"
#include "null_rig.hpp"
#include "pulse_rig.hpp"

namespace tesk::audio {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;

std::string idOfName(const std::string& name) { return deviceIdText(identifierFromName(name)); }

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<PulseDaemon>();
    if (!daemon_->error().empty()) GTEST_SKIP() << "PulseAudio indisponível: " << daemon_->error();
    auto engine = NewEngine();
    ASSERT_TRUE(engine) << engine.error().text();
    engine_ = std::move(*engine);
  }
  void TearDown() override {
    // A quit leaves releases that take long to the sound server, and the library with them; the next test's
    // engine must start the library afresh, on its own server.
    if (engine_) engine_->settleReleases();
    if (engine_) engine_->Close();
    engine_.reset();
    daemon_.reset();
  }

  // Polls the device list until `pred` holds (the sound server reports changes asynchronously, and late
  // on a busy machine).
  bool listEventually(const std::function<bool(const Devices&)>& pred, std::chrono::seconds within = 20s) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      if (pred(engine_->ListDevices())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<Engine> engine_;
};

bool has(const std::vector<Device>& list, const Device& d) { return std::find(list.begin(), list.end(), d) != list.end(); }

TEST_F(PulseTest, ListsTheSinksAndTheSourceByNameAndHexId) {
  auto devices = engine_->ListDevices();
  ASSERT_FALSE(devices.Outputs.empty());
  EXPECT_EQ(devices.Outputs.front(),
            (Device{"default", std::string("Padrão do sistema — ") + PulseDaemon::kSinkADescription, true}));
  EXPECT_TRUE(has(devices.Outputs, {idOfName(PulseDaemon::kSinkADescription), PulseDaemon::kSinkADescription, true}));
  EXPECT_TRUE(has(devices.Outputs, {idOfName(PulseDaemon::kSinkBDescription), PulseDaemon::kSinkBDescription, false}));
  EXPECT_EQ(devices.Inputs.front(),
            (Device{"default", std::string("Padrão do sistema — ") + PulseDaemon::kSourceDescription, true}));
  EXPECT_TRUE(
      has(devices.Inputs, {idOfName(PulseDaemon::kSourceDescription), PulseDaemon::kSourceDescription, true}));
  EXPECT_EQ(idOfName(PulseDaemon::kSinkADescription), "5465736b2d5361c3ad64612d41");

  // The list follows the sound server: a sink that appears and goes away. SDL subscribes to the server's
  // device events on a thread of its own without waiting for it, so on a busy machine the first new sink
  // can come before the subscription: it is then added once more.
  Device extra{idOfName("TeskExtra"), "TeskExtra", false};
  std::string module;
  bool appeared = false;
  for (int attempt = 0; attempt < 3 && !appeared; ++attempt) {
    if (!module.empty()) ASSERT_TRUE(daemon_->pactl({"unload-module", module}));
    module = daemon_->pactlOutput(
        {"load-module", "module-null-sink", "sink_name=tesk_extra", "sink_properties=device.description=TeskExtra"});
    module = module.substr(0, module.find_first_of("\n"));
    ASSERT_FALSE(module.empty());
    appeared = listEventually([&](const Devices& d) { return has(d.Outputs, extra); }, 7s);
  }
  EXPECT_TRUE(appeared);
  ASSERT_TRUE(daemon_->pactl({"unload-module", module}));
  EXPECT_TRUE(listEventually([&](const Devices& d) { return !has(d.Outputs, extra); }));
}

TEST_F(PulseTest, RingsOnTwoChosenSinksAtOnce) {
  engine_->ListDevices();
  auto a = testing::audioSettings();
  a.RingDevices = std::vector<std::string>{idOfName(PulseDaemon::kSinkADescription),
                                           idOfName(PulseDaemon::kSinkBDescription)};
  a.RingOnCallDevice = false;
  a.Ringtone = "classic";  // 440 + 480 Hz for the first 2 s of every 6 s
  a.RingVolume = 100;
  engine_->Configure(a);

  auto recA = daemon_->record(std::string(PulseDaemon::kSinkA) + ".monitor", 48000, "a");
  auto recB = daemon_->record(std::string(PulseDaemon::kSinkB) + ".monitor", 48000, "b");
  ASSERT_TRUE(PulseDaemon::started(recA) && PulseDaemon::started(recB));
  // On a busy machine the devices may start late or miss some periods, so look for stretches of clean ringing
  // rather than an unbroken tone: 50 ms windows that hold both frequencies and nothing else, four on each sink.
  auto cleanWindows = [](const std::vector<float>& heard) {
    int ringing = 0;
    for (std::size_t at = 0; at + 2400 <= heard.size(); at += 2400) {
      std::span<const float> w(heard.data() + at, 2400);
      if (testing::toneLevel(w, 440, 48000) > 0.06 && testing::toneLevel(w, 480, 48000) > 0.06 &&
          testing::toneLevel(w, 1000, 48000) < 0.01 && testing::rms(w) < 0.25) {
        ++ringing;
      }
    }
    return ringing;
  };
  engine_->StartRinging(false);
  int ringingA = 0, ringingB = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       (ringingA < 4 || ringingB < 4) && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    ringingA = cleanWindows(PulseDaemon::recorded(recA));
    ringingB = cleanWindows(PulseDaemon::recorded(recB));
  }
  engine_->StopRinging();
  auto heardA = PulseDaemon::finish(recA);
  auto heardB = PulseDaemon::finish(recB);
  EXPECT_GE(cleanWindows(heardA), 4) << "sink A: " << heardA.size() << " samples recorded";
  EXPECT_GE(cleanWindows(heardB), 4) << "sink B: " << heardB.size() << " samples recorded";
}

// The server drops a sink a stream plays to (its module unloaded, as when a headset is unplugged): SDL tells
// of it, the stream names it, and a stream opened on it afterwards plays on the default sink instead.
TEST_F(PulseTest, AStreamHearsItsSinkGoAndTheNextOneStandsInWithTheDefault) {
  engine_->ListDevices();
  StreamOptions o;
  o.SampleRate = 8000;
  o.OutputDevice = idOfName(PulseDaemon::kSinkBDescription);
  o.InputDevice = idOfName(PulseDaemon::kSourceDescription);
  auto opened = engine_->OpenStream(o);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE((*opened)->standIns().empty());
  EXPECT_TRUE((*opened)->takeLostDevices().empty());

  ASSERT_TRUE(daemon_->unloadDevice(PulseDaemon::kSinkB));
  std::vector<std::string> lost;
  for (auto until = std::chrono::steady_clock::now() + 20s; lost.empty() && std::chrono::steady_clock::now() < until;) {
    lost = (*opened)->takeLostDevices();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(lost, std::vector<std::string>{PulseDaemon::kSinkBDescription});
  (*opened)->Close();

  ASSERT_TRUE(listEventually([](const Devices& d) { return d.Outputs.size() == 2; }));  // the default and sink A
  auto rec = daemon_->record(std::string(PulseDaemon::kSinkA) + ".monitor", 8000, "stand-in");
  ASSERT_TRUE(PulseDaemon::started(rec));
  auto again = engine_->OpenStream(o);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->standIns(), std::vector<std::string>{PulseDaemon::kSinkBDescription});
  bool heard = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !heard && std::chrono::steady_clock::now() < until;) {
    (*again)->WriteRemote(std::vector<std::int16_t>(160, 12000));
    std::this_thread::sleep_for(20ms);
    auto got = PulseDaemon::recorded(rec);
    heard = std::any_of(got.begin(), got.end(), [](float v) { return v > 0.3f; });
  }
  EXPECT_TRUE(heard) << "the stream plays on the default sink";
  (*again)->Close();
  PulseDaemon::finish(rec);
}

// A headset unplugged and plugged back in twice (its sink and its source unloaded and loaded again under the
// same names): SDL lists it under a number while the old one lingers, then without; the choice stored from
// the first list still names it, and the next call opens it without standing in the default.
TEST_F(PulseTest, ARepluggedDeviceIsTheSameChoice) {
  const std::string mic = "tesk_usb_mic", micDescription = "Microfone-USB";
  ASSERT_TRUE(daemon_->loadNullSource(mic, micDescription));
  // Plugged in before the audio starts: SDL misses a device that comes while it makes its first list.
  engine_->Close();
  auto restarted = NewEngine();
  ASSERT_TRUE(restarted) << restarted.error().text();
  engine_ = std::move(*restarted);
  auto listed = [&](const std::vector<Device>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const Device& d) { return d.ID == id; });
  };
  const std::string output = idOfName(PulseDaemon::kSinkBDescription), input = idOfName(micDescription);
  ASSERT_TRUE(listEventually([&](const Devices& d) { return listed(d.Outputs, output) && listed(d.Inputs, input); }))
      << nlohmann::json(engine_->ListDevices()).dump();
  StreamOptions o;
  o.SampleRate = 8000;
  o.OutputDevice = output;
  o.InputDevice = input;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(daemon_->unloadDevice(PulseDaemon::kSinkB));
    ASSERT_TRUE(daemon_->unloadDevice(mic));
    if (round == 2) {
      ASSERT_TRUE(listEventually([&](const Devices& d) { return !listed(d.Outputs, output) && !listed(d.Inputs, input); }));
    }
    ASSERT_TRUE(daemon_->loadNullSink(PulseDaemon::kSinkB, PulseDaemon::kSinkBDescription));
    ASSERT_TRUE(daemon_->loadNullSource(mic, micDescription));
    ASSERT_TRUE(listEventually([&](const Devices& d) { return listed(d.Outputs, output) && listed(d.Inputs, input); }))
        << nlohmann::json(engine_->ListDevices()).dump();

    auto rec = daemon_->record(std::string(PulseDaemon::kSinkB) + ".monitor", 8000, "replugged");
    ASSERT_TRUE(PulseDaemon::started(rec));
    auto opened = engine_->OpenStream(o);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE((*opened)->standIns().empty()) << (*opened)->standIns().front();
    bool heard = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !heard && std::chrono::steady_clock::now() < until;) {
      (*opened)->WriteRemote(std::vector<std::int16_t>(160, 12000));
      std::this_thread::sleep_for(20ms);
      auto got = PulseDaemon::recorded(rec);
      heard = std::any_of(got.begin(), got.end(), [](float v) { return v > 0.3f; });
    }
    EXPECT_TRUE(heard) << "the stream plays on the replugged sink";
    (*opened)->Close();
    PulseDaemon::finish(rec);
  }
}

TEST_F(PulseTest, StreamPlaysToASinkAndCapturesTheSineSource) {
  engine_->ListDevices();
  StreamOptions o;
  o.SampleRate = 8000;
  o.OutputDevice = idOfName(PulseDaemon::kSinkBDescription);
  o.InputDevice = idOfName(PulseDaemon::kSourceDescription);
  auto rec = daemon_->record(std::string(PulseDaemon::kSinkB) + ".monitor", 8000, "stream");
  ASSERT_TRUE(PulseDaemon::started(rec));
  auto opened = engine_->OpenStream(o);
  ASSERT_TRUE(opened) << opened.error().text();
  auto stream = *opened;

  // The far end: a 1000 Hz tone in 20 ms blocks, paced like network packets.
  std::atomic<bool> stop{false};
  std::jthread farEnd([&] {
    auto next = std::chrono::steady_clock::now();
    std::size_t n = 0;
    while (!stop) {
      std::vector<std::int16_t> block(160);
      for (auto& v : block) v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * double(n++) / 8000));
      stream->WriteRemote(block);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  struct StopFarEnd {
    std::atomic<bool>& stop;
    ~StopFarEnd() { stop = true; }
  } stopFarEnd{stop};

  // The test source hands over its sine in blocks of about 2 s, so frames come in bursts; none may be
  // lost. Every frame must be whole and carry the sine, and the frames must join into one unbroken
  // sine: each sample follows from the two before it, so a lost or repeated stretch shows at its seam.
  constexpr int kWant = 200;  // 4 s: two of the source's blocks at least
  std::vector<float> heardMic;
  double level440 = 0, level1000 = 0;
  int frames = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       frames < kWant && std::chrono::steady_clock::now() < until;) {
    auto got = stream->Mic().receive(Context::background(), 5s);
    ASSERT_EQ(got.status, MicQueue::Status::Frame) << "after " << frames << " frames";
    ASSERT_EQ(got.frame.size(), 160u);
    std::vector<float> f;
    for (auto v : got.frame) f.push_back(v / 32768.0f);
    level440 += testing::toneLevel(f, PulseDaemon::kSourceHz, 8000);
    level1000 += testing::toneLevel(f, 1000, 8000);
    heardMic.insert(heardMic.end(), f.begin(), f.end());
    ++frames;
  }
  ASSERT_EQ(frames, kWant);
  EXPECT_GT(level440 / frames, 0.1);  // the source's amplitude is 0.5
  EXPECT_LT(level1000 / frames, 0.02);
  EXPECT_EQ(stream->Mic().dropped(), 0u);
  const double twoCos = 2 * std::cos(2 * M_PI * PulseDaemon::kSourceHz / 8000);
  int seams = 0;
  for (std::size_t i = 2; i < heardMic.size(); ++i) {
    double predicted = twoCos * heardMic[i - 1] - heardMic[i - 2];
    if (std::abs(heardMic[i] - predicted) > 0.01) {
      ADD_FAILURE() << "the sine breaks at sample " << i << " (frame " << i / 160 << ")";
      if (++seams == 5) break;
    }
  }

  // The sink's monitor may hand over what it heard late on a loaded machine: keep the far end
  // talking until enough 20 ms windows of its tone, alone, have been recorded.
  auto playingWindows = [](const std::vector<float>& heard) {
    int playing = 0;
    for (std::size_t at = 0; at + 160 <= heard.size(); at += 160) {
      std::span<const float> w(heard.data() + at, 160);
      if (testing::toneLevel(w, 1000, 8000) > 0.1 && testing::toneLevel(w, PulseDaemon::kSourceHz, 8000) < 0.02) {
        ++playing;
      }
    }
    return playing;
  };
  for (auto until = std::chrono::steady_clock::now() + 15s;
       playingWindows(PulseDaemon::recorded(rec)) < 10 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  farEnd.join();
  stream->Close();
  auto heard = PulseDaemon::finish(rec);
  EXPECT_GE(playingWindows(heard), 10) << heard.size() << " samples recorded";
}


// Releasing a device can take the sound server seconds: the sine source hands over 2 s blocks, and a capture
// device is released only once its thread has had the next one. A hang-up leaves that to the engine's closer;
// another device opens meanwhile, as a call's devices do while the ringing's or the last call's are released.
// Judged in the rounds whose release went on for half a second after the open began: the open must have
// finished before the release did, and the close a quarter second after the open began at most, where either,
// waiting for the release, could only finish after it.
TEST_F(PulseTest, ADeviceOpensWhileAnotherIsReleased) {
  using Steady = std::chrono::steady_clock;
  engine_->ListDevices();
  StreamOptions o;
  o.SampleRate = 8000;
  int judged = 0, round = 0;
  for (; round < 8 && judged < 3; ++round) {
    auto first = engine_->OpenStream(o);
    ASSERT_TRUE(first) << first.error().text();
    std::this_thread::sleep_for(300ms);  // its capture now waits for the source's next block
    std::atomic<Steady::rep> closedAt{0}, releasedAt{0};
    std::thread releasing([&] {
      (*first)->Close();
      closedAt = Steady::now().time_since_epoch().count();
      engine_->settleReleases();
      releasedAt = Steady::now().time_since_epoch().count();
    });
    std::this_thread::sleep_for(50ms);
    const auto openFrom = Steady::now();
    auto second = engine_->OpenStream(o);
    const auto openedAt = Steady::now();
    releasing.join();
    ASSERT_TRUE(second) << second.error().text();
    (*second)->Close();
    const Steady::time_point released{Steady::duration(releasedAt.load())};
    if (released < openFrom + 500ms) continue;  // a quick release says nothing
    ++judged;
    const Steady::time_point closed{Steady::duration(closedAt.load())};
    const auto closedEarly = std::chrono::duration_cast<std::chrono::milliseconds>(released - closed).count();
    EXPECT_LT(closed, openFrom + 250ms) << "the hang-up returned only " << closedEarly << " ms before the release ended";
    EXPECT_LT(openedAt, released) << "the open took "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(openedAt - openFrom).count()
                                  << " ms, waiting for a release that ended "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(released - openFrom).count()
                                  << " ms after it began";
  }
  std::printf("%d of %d rounds had a release long enough to judge\n", judged, round);
  if (judged == 0) GTEST_SKIP() << "every release was quick here";
}

}  // namespace
}  // namespace tesk::audio
