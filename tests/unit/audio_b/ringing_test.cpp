/*
 * Drives the engine's ringing and short sounds against a null backend rig whose clock, devices and
 * recorded samples the tests control. Each test builds a `Rig`, passes `testing::audioSettings()`
 * with a few fields changed to `Configure`, starts sounds, advances the rig's clock, and then
 * checks which devices are open (`running()`, by id and serial) and what each one played
 * (`played`). Expected audio is either rendered from the same pattern generators the engine uses
 * or measured with `toneLevel` and `rms`. Failures come from `backend->refuse(id)` or from
 * releases held by `HeldReleases`, and warnings are checked through `LogCapture`.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audio/patterns.hpp"
#include "null_rig.hpp"

namespace tesk::audio {
namespace {

using namespace std::chrono_literals;
using testing::idOf;
using testing::Rig;

// Keeps the order in which `running()` lists the open devices, so tests can assert both which
// devices ring and in what order.
std::vector<std::string> runningIds(const Rig& rig) {
  std::vector<std::string> out;
  for (const auto& d : rig.running()) out.push_back(idOf(d));
  return out;
}

// Takes ownership of the generator and fills a fresh vector of `n` samples in one call. This
// serves as the reference a device's recording must match sample for sample.
std::vector<float> render(std::unique_ptr<Generator> g, std::size_t n) {
  std::vector<float> out(n);
  g->Fill(out);
  return out;
}

// Each case checks the ring list the engine derives. Repeats collapse ("aa","aa","bb" gives
// aa,bb), "" and "default" are one device, and an empty or absent list becomes {"default"}. With
// `RingOnCallDevice`, the output device is appended last unless it is already listed. "default"
// and "00" remain two devices.
TEST(AudioRinging, RingDevicesFromTheSettings) {
  struct Case {
    const char* what;
    config::TextList ringDevices;
    bool onCallDevice;
    std::string outputDevice;
    std::vector<std::string> want;
  } cases[] = {
      {"empty text and default are one device", std::vector<std::string>{"", "default"}, false, "0a", {"default"}},
      {"empty list with the call device", std::vector<std::string>{}, true, "", {"default"}},
      {"empty list without the call device", std::vector<std::string>{}, false, "0a", {"default"}},
      {"absent list", std::nullopt, false, "", {"default"}},
      {"call device appended once", std::vector<std::string>{"aa", "bb"}, true, "aa", {"aa", "bb"}},
      {"call device added last", std::vector<std::string>{"aa", "aa", "bb"}, true, "cc", {"aa", "bb", "cc"}},
      {"default and a hex id are two devices", std::vector<std::string>{"default"}, true, "00", {"default", "00"}},
  };
  // One rig serves every case, so each `Configure` must replace the previous list rather than add
  // to it; each expectation depends only on its own case.
  Rig rig;
  for (const auto& c : cases) {
    auto a = testing::audioSettings();
    a.RingDevices = c.ringDevices;
    a.RingOnCallDevice = c.onCallDevice;
    a.OutputDevice = c.outputDevice;
    rig.engine->Configure(a);
    EXPECT_EQ(rig.engine->RingDevices(), c.want) << c.what;
  }
}

TEST(AudioRinging, RingsOnEveryDeviceAtTheRingVolumeUntilStopped) {
  Rig rig;
  auto a = testing::audioSettings();
  a.RingDevices = std::vector<std::string>{"aa", "bb"};
  a.RingOnCallDevice = true;
  a.OutputDevice = "cc";
  a.Ringtone = "double";
  a.RingVolume = 80;
  rig.engine->Configure(a);

  // One player per ring device: "aa" and "bb" in list order, then the call device "cc".
  rig.engine->StartRinging(false);
  EXPECT_TRUE(rig.engine->IsRinging());
  EXPECT_EQ(runningIds(rig), (std::vector<std::string>{"aa", "bb", "cc"}));
  rig.advance(200ms);
  // 200 ms at 48 kHz is 200 × 48 = 9600 samples. Every device must hold exactly the "double"
  // pattern's first 9600 samples, each scaled by RingVolume 80, that is 0.8.
  auto want = render(NewPatternGenerator(ringtonePatterns().at("double"), true), 200 * 48);
  for (const auto& [serial, p] : rig.played.all()) {
    ASSERT_EQ(p.samples.size(), want.size()) << idOf(p.info);
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(p.samples[i], want[i] * 0.8f) << i;
  }

  // Starting again replaces the players; stopping leaves nothing open.
  rig.engine->StartRinging(false);
  // Serials 1–3 went to the first three players, so the replacements start at 4.
  EXPECT_EQ(rig.running().size(), 3u);
  EXPECT_EQ(rig.running().front().serial, 4u);
  rig.engine->StopRinging();
  EXPECT_FALSE(rig.engine->IsRinging());
  EXPECT_TRUE(rig.running().empty());
  // A second stop with nothing ringing must do nothing.
  rig.engine->StopRinging();
}

// A `Configure` during ringing does not touch the players already open: the first ringing keeps
// volume 0 even though the volume is raised to 100 before any audio is rendered.
TEST(AudioRinging, SettingsChangesApplyToTheNextRinging) {
  Rig rig;
  auto a = testing::audioSettings();
  a.Ringtone = "classic";
  a.RingVolume = 0;
  rig.engine->Configure(a);
  rig.engine->StartRinging(false);
  a.RingVolume = 100;
  rig.engine->Configure(a);
  rig.advance(100ms);
  auto first = rig.played.of(1).samples;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(testing::rms(first), 0.0);  // volume 0 plays silence

  rig.engine->StartRinging(false);
  rig.advance(100ms);
  auto second = rig.played.of(2).samples;
  // The classic ringtone's two tones are each expected at a level of 0.175 / 2, within 0.01, at
  // volume 100.
  EXPECT_NEAR(testing::toneLevel(second, 440, 48000), 0.175 / 2, 0.01);
  EXPECT_NEAR(testing::toneLevel(second, 480, 48000), 0.175 / 2, 0.01);
}

// A refused device logs one warning and is retried on "default" in its own place in the order.
// That is why "default" can run twice in the first case. A refused "default" is not retried, and a
// failed retry logs nothing further.
TEST(AudioRinging, AFailedDeviceIsDroppedAndRetriedOnTheDefault) {
  struct Case {
    const char* what;
    std::vector<std::string> ringDevices;
    std::vector<std::string> refused;
    std::vector<std::string> wantRunning;
    std::vector<std::string> wantWarnedDevices;
  } cases[] = {
      {"one bad device among good ones", {"aa", "bb", "default"}, {"aa"}, {"default", "bb", "default"}, {"aa"}},
      {"default itself is not retried", {"default", "bb"}, {"default"}, {"bb"}, {"default"}},
      {"a failed retry is dropped quietly", {"aa", "bb"}, {"aa", "default"}, {"bb"}, {"aa"}},
      {"every device fails", {"aa"}, {"aa", "default"}, {}, {"aa"}},
  };
  for (const auto& c : cases) {
    // A fresh rig and log capture for each case, so refusals and warnings from one case cannot
    // leak into the next.
    Rig rig;
    testing::LogCapture logs;
    for (const auto& id : c.refused) rig.backend->refuse(id);
    auto a = testing::audioSettings();
    a.RingDevices = c.ringDevices;
    a.RingOnCallDevice = false;
    rig.engine->Configure(a);
    rig.engine->StartRinging(false);
    EXPECT_EQ(runningIds(rig), c.wantRunning) << c.what;
    auto warns = logs.matching("WARN campainha: dispositivo indisponível");
    ASSERT_EQ(warns.size(), c.wantWarnedDevices.size()) << c.what;
    for (std::size_t i = 0; i < warns.size(); ++i) {
      // Each warning must name the failing device right before " err=" and carry the backend's
      // refusal text.
      EXPECT_NE(warns[i].find("device=" + c.wantWarnedDevices[i] + " err="), std::string::npos) << warns[i];
      EXPECT_NE(warns[i].find("recusado"), std::string::npos) << warns[i];
    }
    rig.engine->StopRinging();
    EXPECT_TRUE(rig.running().empty()) << c.what;
  }
}

// Gives each test its own temporary directory for WAV files, created in SetUp and removed with its
// contents in TearDown.
class CustomRingtone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the fixture's address together keep the directory apart from other test
    // processes and other fixtures.
    dir_ = std::filesystem::temp_directory_path() /
           ("tesk-ring-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A mono 16-bit WAV holding `samples`.
  std::string wav(const std::string& name, const std::vector<std::int16_t>& samples, std::uint32_t rate = 48000) {
    // Writes a 44-byte PCM header followed by the samples. For 3 samples, the data size is 6 bytes
    // and the RIFF size is 36 + 6 = 42.
    auto path = (dir_ / name).string();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    u32(36 + data);
    f.write("WAVEfmt ", 8);
    u32(16);
    // The audio format is 1 (PCM), followed by one channel.
    u16(1);
    u16(1);
    u32(rate);
    // The byte rate is rate × 2, and the block align is 2, for mono 16-bit. With rate 0 both are
    // 0, which FallsBackToClassic relies on.
    u32(rate * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(data);
    f.write(reinterpret_cast<const char*>(samples.data()), data);
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(CustomRingtone, PlaysTheFileInALoopAndKeepsItByPath) {
  Rig rig;
  auto path = wav("toque.wav", {16384, -16384, 8192});
  auto a = testing::audioSettings();
  a.Ringtone = "custom";
  a.CustomRingtone = path;
  a.RingVolume = 100;
  rig.engine->Configure(a);
  rig.engine->StartRinging(false);
  rig.advance(20ms);
  auto s = rig.played.of(1).samples;
  // 20 ms at 48 kHz gives 960 samples. The three-sample file repeats every 3 samples: 16384/32768
  // = 0.5, then −0.5, then 8192/32768 = 0.25.
  ASSERT_EQ(s.size(), 960u);
  for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], (std::vector<float>{0.5f, -0.5f, 0.25f})[i % 3]) << i;

  // Same path, new content: the decoded sound is kept until the path changes.
  wav("toque.wav", {-32768});
  // The file at the same path now holds one sample of −32768. Sample 1 of the next ringing is
  // still −0.5 from the old decode, where the new content would give −1.0.
  rig.engine->StartRinging(false);
  rig.advance(20ms);
  EXPECT_EQ(rig.played.of(2).samples[1], -0.5f);

  // A new path forces a new decode. The one-sample file loops −32768/32768 = −1.0 at every index.
  a.CustomRingtone = wav("outro.wav", {-32768});
  rig.engine->Configure(a);
  rig.engine->StartRinging(false);
  rig.advance(20ms);
  EXPECT_EQ(rig.played.of(3).samples[1], -1.0f);
}

// Every case must fall back to the classic ringtone. Only a failure that carries an error warns,
// and it warns once per ringing. Two ringings therefore give two warnings, which shows that a
// failed decode is not cached.
TEST_F(CustomRingtone, FallsBackToClassic) {
  std::string missing = (dir_ / "nao-existe.mp3").string();
  std::string empty = wav("vazio.wav", {});
  // A header whose sample rate and byte rate are 0, over three samples.
  std::string rateless = wav("sem-taxa.wav", {1, 2, 3}, 0);
  std::string garbage = (dir_ / "lixo.flac").string();
  // A file whose content is no valid audio.
  std::ofstream(garbage) << "fLaC not really";
  struct Case {
    const char* what;
    std::string ringtone;
    std::string path;
    bool warns;
  } cases[] = {
      {"file that cannot be read", "custom", missing, true},
      {"file in no known format", "custom", garbage, true},
      {"file without audio", "custom", empty, true},
      {"file that decodes to nothing without an error", "custom", rateless, false},
      {"custom without a path", "custom", "", false},
      {"unknown ringtone id", "samba", "", false},
  };
  // 960 samples, the first 20 ms of the classic pattern, compared with the first ringing's
  // recording only.
  auto classic = render(NewPatternGenerator(ringtonePatterns().at("classic"), true), 960);
  for (const auto& c : cases) {
    Rig rig;
    testing::LogCapture logs;
    auto a = testing::audioSettings();
    a.Ringtone = c.ringtone;
    a.CustomRingtone = c.path;
    a.RingVolume = 100;
    rig.engine->Configure(a);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed decode is tried again at the next ringing
      rig.engine->StartRinging(false);
      rig.advance(20ms);
    }
    EXPECT_EQ(rig.played.of(1).samples, classic) << c.what;
    auto warns = logs.matching("WARN toque personalizado inválido, usando clássico err=");
    EXPECT_EQ(warns.size(), c.warns ? 2u : 0u) << c.what;
  }
}

// The default settings ring on "default" and then the call device "0b". Switching to waiting
// (`true`) leaves a single beep on the call device.
TEST(AudioRinging, CallWaitingBeepEveryFourSeconds) {
  Rig rig;
  auto a = testing::audioSettings();
  a.OutputDevice = "0b";
  a.CallWaitingBeep = true;
  rig.engine->Configure(a);
  rig.engine->StartRinging(false);
  ASSERT_EQ(runningIds(rig), (std::vector<std::string>{"default", "0b"}));

  rig.engine->StartRinging(true);  // the ringtone stops, the first beep sounds at once
  // Runs the engine's pending timer work, so the first beep is open before it is checked.
  rig.engine->settleTimers();
  EXPECT_TRUE(rig.engine->IsRinging());
  ASSERT_EQ(runningIds(rig), std::vector<std::string>{"0b"});
  auto firstBeep = rig.running().front().serial;
  rig.advance(410ms);
  EXPECT_EQ(rig.running().size(), 1u);
  // Still open at 410 ms and closed at 430 ms, which brackets the 420 ms end.
  rig.advance(20ms);
  EXPECT_TRUE(rig.running().empty());  // each beep ends 420 ms after it began
  auto beep = rig.played.of(firstBeep).samples;
  ASSERT_GE(beep.size(), 400u * 48);
  // The first 300 ms (14400 samples) carry the 440 Hz beep; the next 100 ms (4800 samples) must be
  // exact silence.
  std::span<const float> tone(beep.data(), 300 * 48), after(beep.data() + 300 * 48, 100 * 48);
  EXPECT_NEAR(testing::toneLevel(tone, 440, 48000), 0.25 / 2, 0.01);
  EXPECT_EQ(testing::rms(after), 0.0);

  for (int n = 1; n <= 2; ++n) {
    // `advanceTo` takes times from the rig clock's start. The beeps come at 4 s and 8 s, after the
    // first one at 0, and none may come 10 ms early.
    rig.advanceTo(4s * n - 10ms);
    EXPECT_TRUE(rig.running().empty()) << n;
    rig.advanceTo(4s * n);
    ASSERT_EQ(rig.running().size(), 1u) << "beep " << n;
    rig.advanceTo(4s * n + 420ms);
    EXPECT_TRUE(rig.running().empty()) << n;
  }

  rig.engine->StopRinging();
  EXPECT_FALSE(rig.engine->IsRinging());
  // Twenty seconds after the stop no further beep has played.
  rig.advance(20s, 100ms);
  EXPECT_EQ(rig.played.all().size(), 3u);  // three beeps; the ringtone ended before its first period
}

// A stop 100 ms into a beep leaves that beep open; it closes at its normal 420 ms end, 320 ms
// later.
TEST(AudioRinging, StoppingTheBeepLoopLetsTheCurrentBeepFinish) {
  Rig rig;
  auto a = testing::audioSettings();
  a.CallWaitingBeep = true;
  rig.engine->Configure(a);
  rig.engine->StartRinging(true);
  rig.engine->settleTimers();
  rig.advance(100ms);
  rig.engine->StopRinging();
  EXPECT_EQ(rig.running().size(), 1u);
  rig.advance(320ms);
  EXPECT_TRUE(rig.running().empty());
}

// Waiting with the beep off ends the ringing and opens nothing over the following 5 s.
TEST(AudioRinging, WaitingWithTheBeepOffIsSilence) {
  Rig rig;
  auto a = testing::audioSettings();
  a.CallWaitingBeep = false;
  rig.engine->Configure(a);
  rig.engine->StartRinging(false);
  rig.engine->StartRinging(true);
  rig.engine->settleTimers();
  EXPECT_FALSE(rig.engine->IsRinging());
  rig.advance(5s, 100ms);
  EXPECT_TRUE(rig.running().empty());
}

// The preview replaces the call's player (serial 1) with serial 2 and ends at exactly 4 s: ringing
// at 3990 ms, stopped at 4000 ms.
TEST(AudioRinging, PreviewEndsAfterItsDurationUnlessRingingReplacesIt) {
  Rig rig;
  rig.engine->Configure(testing::audioSettings());
  rig.engine->StartRinging(false);  // a call rings; the preview replaces it
  rig.engine->PreviewRingtone(4s);
  ASSERT_EQ(rig.running().size(), 1u);
  EXPECT_EQ(rig.running().front().serial, 2u);
  rig.advance(3990ms, 100ms);
  EXPECT_TRUE(rig.engine->IsRinging());
  rig.advance(10ms);
  EXPECT_FALSE(rig.engine->IsRinging());
  EXPECT_TRUE(rig.running().empty());

  rig.engine->PreviewRingtone(4s);
  rig.advance(1s, 100ms);
  // The ringing that replaces the preview must outlast the preview's 4 s end, so the preview's
  // timer must not stop it.
  rig.engine->StartRinging(false);  // a call arrives during the preview
  rig.advance(10s, 100ms);
  EXPECT_TRUE(rig.engine->IsRinging());
  EXPECT_EQ(rig.running().size(), 1u);
}

// Ringback plays the looping "europe" pattern at 0.5 on the output device "0c". A second start
// keeps a single player.
TEST(AudioRinging, RingbackIsOneLoopingEuropeanToneAtHalfVolume) {
  Rig rig;
  testing::LogCapture logs;
  auto a = testing::audioSettings();
  a.OutputDevice = "0c";
  a.RingbackTone = true;
  rig.engine->Configure(a);
  rig.engine->StartRingback();
  rig.engine->StartRingback();
  ASSERT_EQ(runningIds(rig), std::vector<std::string>{"0c"});
  rig.advance(100ms);
  auto want = render(NewPatternGenerator(ringtonePatterns().at("europe"), true), 100 * 48);
  auto got = rig.played.of(rig.running().front().serial).samples;
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i] * 0.5f) << i;

  a.RingbackTone = false;
  rig.engine->Configure(a);
  // With ringback turned off, a start closes the running player and opens none.
  rig.engine->StartRingback();  // only stops the running one
  EXPECT_TRUE(rig.running().empty());

  a.RingbackTone = true;
  rig.engine->Configure(a);
  rig.backend->refuse("0c");
  // A refused device leaves nothing running and logs exactly one "ringback" warning with the
  // refusal text. The two stops after it must do nothing.
  rig.engine->StartRingback();
  EXPECT_TRUE(rig.running().empty());
  auto warns = logs.matching("WARN ringback err=");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("recusado"), std::string::npos);
  rig.engine->StopRingback();
  rig.engine->StopRingback();
}

// Inside a call, `DTMFSounds` decides whether a key sounds; outside a call, `KeypadSounds` does.
// Only a single key that has a tone pair sounds: "a", "x", "" and "55" stay silent.
TEST(AudioRinging, KeyTones) {
  const std::map<char, std::pair<double, double>> pairs = {{'1', {697, 1209}}, {'5', {770, 1336}},
                                                           {'#', {941, 1477}}, {'D', {941, 1633}}};
  struct Case {
    std::string key;
    bool inCall;
    bool dtmfSounds;
    bool keypadSounds;
    bool sounds;
  } cases[] = {
      {"5", false, false, true, true},  {"5", true, true, false, true},   {"#", false, false, true, true},
      {"D", true, true, true, true},    {"1", true, false, true, false},  {"1", false, true, false, false},
      {"a", false, true, true, false},  {"x", false, true, true, false},  {"", false, true, true, false},
      {"55", false, true, true, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto a = testing::audioSettings();
    a.OutputDevice = "0d";
    a.DTMFSounds = c.dtmfSounds;
    a.KeypadSounds = c.keypadSounds;
    rig.engine->Configure(a);
    rig.engine->DTMFTone(c.key, c.inCall);
    std::string what = "key '" + c.key + "' inCall=" + std::to_string(c.inCall);
    if (!c.sounds) {
      EXPECT_TRUE(rig.running().empty()) << what;
      continue;
    }
    // A key tone plays only on the output device.
    ASSERT_EQ(runningIds(rig), std::vector<std::string>{"0d"}) << what;
    rig.advance(220ms);
    EXPECT_EQ(rig.running().size(), 1u) << what;
    rig.advance(10ms);
    EXPECT_TRUE(rig.running().empty()) << what;  // stopped 230 ms after it began
    auto s = rig.played.of(1).samples;
    // Recorded for 220 ms, that is 220 × 48 = 10560 samples: 110 ms of the pair, then 110 ms of
    // exact silence.
    ASSERT_EQ(s.size(), 220u * 48) << what;
    std::span<const float> tone(s.data(), 110 * 48), rest(s.data() + 110 * 48, 110 * 48);
    auto [low, high] = pairs.at(c.key[0]);
    EXPECT_NEAR(testing::toneLevel(tone, low, 48000), 0.075 / 2, 0.008) << what;
    EXPECT_NEAR(testing::toneLevel(tone, high, 48000), 0.075 / 2, 0.008) << what;
    // Every other DTMF row and column frequency must stay below 0.005, so the wrong pair cannot
    // pass.
    for (double other : {697.0, 770.0, 852.0, 941.0, 1209.0, 1336.0, 1477.0, 1633.0}) {
      if (other != low && other != high) {
        EXPECT_LT(testing::toneLevel(tone, other, 48000), 0.005) << what << other;
      }
    }
    EXPECT_EQ(testing::rms(rest), 0.0) << what;
  }
}

// Each sound must be open 10 ms before its end and closed at it. The beeps close 120 ms after
// their duration: 500 → 620 ms and 50 → 170 ms. `Beep` plays on the configured output device "01".
TEST(AudioRinging, BeepsAndTheTestChimeEndByTheirTimers) {
  struct Case {
    const char* what;
    std::function<void(Engine&)> play;
    std::string device;
    Clock::duration stopsAfter;
  } cases[] = {
      {"test chime", [](Engine& e) { e.TestOutput("0e"); }, "0e", 900ms},
      {"beep on a device", [](Engine& e) { e.BeepOn("0f", {1000}, 500, 0.2); }, "0f", 620ms},
      {"beep on the output device", [](Engine& e) { e.Beep({1000}, 50, 0.2); }, "01", 170ms},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto a = testing::audioSettings();
    a.OutputDevice = "01";
    rig.engine->Configure(a);
    c.play(*rig.engine);
    ASSERT_EQ(runningIds(rig), std::vector<std::string>{c.device}) << c.what;
    rig.advance(c.stopsAfter - 10ms);
    EXPECT_EQ(rig.running().size(), 1u) << c.what;
    rig.advance(10ms);
    EXPECT_TRUE(rig.running().empty()) << c.what;
    EXPECT_GT(testing::rms(rig.played.of(1).samples), 0.01) << c.what;
  }
}

TEST(AudioRinging, TestChimeSoundsItsThreeNotes) {
  Rig rig;
  rig.engine->Configure(testing::audioSettings());
  rig.engine->TestOutput("default");
  rig.advance(700ms);
  auto s = rig.played.of(1).samples;
  ASSERT_EQ(s.size(), 700u * 48);
  // The window from 250 ms to 350 ms holds all three notes, and 600–700 ms must be silent.
  std::span<const float> late(s.data() + 250 * 48, 100 * 48);  // all three notes sound here
  for (double hz : {523.25, 659.25, 783.99}) EXPECT_GT(testing::toneLevel(late, hz, 48000), 0.01) << hz;
  EXPECT_EQ(testing::rms(std::span<const float>(s.data() + 600 * 48, 100 * 48)), 0.0);
}

// With the output device refused, the chime, key tone and beep open nothing and write no log line
// at all.
TEST(AudioRinging, FailingShortSoundsAreSilentAndUnlogged) {
  Rig rig;
  testing::LogCapture logs;
  rig.backend->refuse("0e");
  auto a = testing::audioSettings();
  a.OutputDevice = "0e";
  rig.engine->Configure(a);
  rig.engine->TestOutput("0e");
  rig.engine->DTMFTone("1", false);
  rig.engine->Beep({440}, 100, 0.3);
  EXPECT_TRUE(rig.running().empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(AudioRinging, CloseEndsEverySound) {
  Rig rig;
  auto a = testing::audioSettings();
  a.CallWaitingBeep = true;
  rig.engine->Configure(a);
  rig.engine->StartRinging(false);
  rig.engine->StartRingback();
  rig.engine->TestOutput("default");
  // Ringing, ringback and chime together make three open players, and one `Close` must end them
  // all. A second `Close` must do nothing.
  EXPECT_EQ(rig.running().size(), 3u);
  rig.engine->Close();
  EXPECT_TRUE(rig.running().empty());
  rig.engine->Close();
}

// Starts and stops from many threads: a final stop always finds and ends every sound they made.
TEST(AudioRinging, OverlappingStartsAndStopsLeaveNothingBehind) {
  Rig rig;
  auto a = testing::audioSettings();
  a.RingDevices = std::vector<std::string>{"aa", "bb"};
  a.CallWaitingBeep = true;
  rig.engine->Configure(a);
  std::vector<std::thread> threads;
  // Six threads each make 20 calls. `(t + i) % 5` makes every thread cycle through all five
  // operations, each thread starting at a different one.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        switch ((t + i) % 5) {
          case 0: rig.engine->StartRinging(false); break;
          case 1: rig.engine->StartRinging(true); break;
          case 2: rig.engine->PreviewRingtone(1s); break;
          case 3: rig.engine->StopRinging(); break;
          case 4: rig.engine->StartRingback(); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  rig.engine->StopRinging();
  rig.engine->StopRingback();
  // The final stops run after every thread has joined, so they see every sound the threads made.
  rig.advance(1s, 100ms);  // lets the last beep and any late one-shot end
  EXPECT_FALSE(rig.engine->IsRinging());
  EXPECT_TRUE(rig.running().empty());
}

// A sound server that takes seconds to release a device (PulseAudio about 1.5 s each): here every release is
// held until the test lets it go. No stop waits for a release, however many come in a row, the devices
// waiting for their release stay bounded, and a quit returns while releases are stuck, leaving what is queued
// to the sound server: no device is released twice, and none after the quit but the one already under way.
TEST(AudioRinging, NoStopWaitsForASlowReleaseAndAQuitLeavesTheBacklog) {
  // `sounds` runs on its own thread while every release is held. Only the first release begins,
  // and the rest queue behind it.
  struct Case {
    const char* name;
    std::function<void(Engine&)> sounds;  // on a thread of their own; the first stop's release is held
  } cases[] = {
      {"80 ringback stops in a row",
       [](Engine& e) {
         for (int i = 0; i < 80; ++i) {
           e.StartRingback();
           e.StopRingback();
         }
       }},
      {"short sounds pending at the quit",
       [](Engine& e) {
         e.StartRingback();
         e.StopRingback();
         e.TestOutput("default");
         e.Beep({440}, 100, 0.3);
         e.DTMFTone("5", false);
       }},
  };
  // Builds a non-blocking readiness check for a future. It keeps a reference, so the future must
  // outlive the check.
  auto ready = [](const std::future<void>& f) { return [&f] { return f.wait_for(0s) == std::future_status::ready; }; };
  for (const auto& c : cases) {
    Rig rig;
    auto a = testing::audioSettings();
    a.RingbackTone = true;
    a.KeypadSounds = true;
    rig.engine->Configure(a);
    SCOPED_TRACE(c.name);
    testing::HeldReleases releases(*rig.null);
    auto stops = std::async(std::launch::async, [&] { c.sounds(*rig.engine); });
    const bool stopsReturned = testing::eventually(ready(stops));
    // Counted while the releases are still held: open devices plus those awaiting release, which
    // must stay at 64 or fewer even after 80 stop cycles.
    const int live = rig.backend->live();
    auto quit = std::async(std::launch::async, [&] { rig.engine->Close(); });
    // Each poll of the quit moves the rig clock 100 ms, so timer-driven short sounds can reach
    // their ends.
    const bool quitReturned = testing::eventually(ready(quit), [&] { rig.clock.advance(100ms); });
    const int begunAtQuit = releases.count(releases.begun);
    // Both futures are waited for after the let-go, so no task still uses the rig when it is
    // destroyed.
    releases.letGo();
    stops.wait();
    quit.wait();
    std::printf("%-34s devices open or waiting for their release at most %d; releases begun at the quit %d\n",
                c.name, live, begunAtQuit);
    EXPECT_TRUE(stopsReturned) << c.name << ": a stop waited for a release";
    EXPECT_TRUE(quitReturned) << c.name << ": the quit waited for the stuck releases";
    EXPECT_LE(live, 64) << c.name;
    // The release counts are checked only when the quit returned while the releases were held.
    if (!quitReturned) continue;
    // At the quit, only the single held release had begun.
    EXPECT_EQ(begunAtQuit, 1) << c.name;
    EXPECT_TRUE(testing::eventually([&] { return releases.count(releases.ended) == begunAtQuit; }))
        << c.name << ": the held release never ended";
    // After the let-go, no release begins beyond the one under way: the queued devices are left to
    // the sound server.
    EXPECT_EQ(releases.count(releases.begun), begunAtQuit)
        << c.name << ": a device left to the sound server was released";
  }
}

}  // namespace
}  // namespace tesk::audio
