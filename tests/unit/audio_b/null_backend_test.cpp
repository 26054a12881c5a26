/*
 * Drives the null backend on a hand-stepped ManualClock: each device's callback logs into a shared
 * Calls record, and after each clock.advance the test calls settle() before looking at what ran.
 * The tests check the one default device of each kind, that callbacks fall on period multiples
 * reckoned from frames and rate, the playback tap and capture feed hooks, and that releasing a
 * device takes it off running().
 */
#include <gtest/gtest.h>

#include <atomic>

#include "null_rig.hpp"

namespace tesk::audio {
namespace {

using namespace std::chrono_literals;

// One record per device: the callback appends under mu, and tests take mu before reading.
struct Calls {
  std::mutex mu;
  std::vector<Clock::time_point> at;
  std::vector<std::uint32_t> frames;
  std::vector<std::int16_t> captured;
};

// The callback keeps calls and clock by reference, so both must outlive every callback of the
// opened device.
DeviceConfig config(DeviceKind kind, SampleFormat f, int rate, int periodMs, Calls& calls, Clock& clock) {
  DeviceConfig c;
  c.kind = kind;
  c.format = f;
  c.sampleRate = rate;
  c.periodMs = periodMs;
  c.callback = [&calls, &clock, f](std::span<std::byte> out, std::span<const std::byte> in, std::uint32_t n) {
    std::lock_guard lk(calls.mu);
    calls.at.push_back(clock.now());
    calls.frames.push_back(n);
    // Input is decoded only for 16-bit devices, two bytes per frame, so float devices record times
    // and counts only.
    if (!in.empty() && f == SampleFormat::S16) {
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t v;
        std::memcpy(&v, in.data() + 2 * i, 2);
        calls.captured.push_back(v);
      }
    }
    // Playback buffers get the byte 0x11, which the tap test looks for to show the tap sees what
    // the callback wrote.
    if (!out.empty()) std::fill(out.begin(), out.end(), std::byte{0x11});
  };
  return c;
}

TEST(AudioNullBackend, OneDeviceOfEachKindAllZeroAndDefault) {
  auto b = NullBackend::Make();
  for (auto [kind, name] : {std::pair{DeviceKind::Playback, kNullPlaybackName}, {DeviceKind::Capture, kNullCaptureName}}) {
    auto list = b->enumerate(kind);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, name);
    EXPECT_TRUE((*list)[0].isDefault);
    EXPECT_EQ((*list)[0].id, DeviceIdentifier{});
  }
}

TEST(AudioNullBackend, CallsBackOncePerPeriodWithoutDrift) {
  ManualClock clock;
  auto b = NullBackend::Make(clock);
  Calls calls;
  auto dev = b->open(config(DeviceKind::Playback, SampleFormat::F32, 48000, 20, calls, clock));
  ASSERT_TRUE(dev);
  auto t0 = clock.now();
  ASSERT_FALSE((*dev)->start());

  // Uneven steps: the callbacks still fall on the multiples of the period.
  for (auto step : {7ms, 7ms, 7ms, 13ms, 1ms, 5ms}) {
    // Time reaches 7, 14, 21, 34, 35 and 40 ms: the period due at 20 runs at 21 and the one due at
    // 40 runs at 40, each 960 frames (48000 Hz for 20 ms).
    clock.advance(step);
    b->settle();
  }
  {
    std::lock_guard lk(calls.mu);
    ASSERT_EQ(calls.at.size(), 2u);
    EXPECT_EQ(calls.at[0] - t0, 21ms);  // woken by the first step past 20 ms
    EXPECT_EQ(calls.frames, (std::vector<std::uint32_t>{960, 960}));
  }
  // A long jump makes up every missed period, no more.
  clock.advance(1000ms);
  // At 1040 ms the periods due at 60 through 1040 all run, fifty of them.
  b->settle();
  {
    std::lock_guard lk(calls.mu);
    EXPECT_EQ(calls.at.size(), 2u + 50u);
  }
  // 1059 ms is still short of the next period at 1060.
  clock.advance(19ms);
  b->settle();
  {
    std::lock_guard lk(calls.mu);
    EXPECT_EQ(calls.at.size(), 52u);
  }
  clock.advance(1ms);
  b->settle();
  {
    std::lock_guard lk(calls.mu);
    EXPECT_EQ(calls.at.size(), 53u);  // the period due at 1060 ms
    EXPECT_EQ(calls.at.back() - t0, 1060ms);
  }
  (*dev)->stop();
  (*dev)->stop();
  // After stop, called twice above, no further period runs.
  clock.advance(100ms);
  b->settle();
  std::lock_guard lk(calls.mu);
  EXPECT_EQ(calls.at.size(), 53u);
}

// 10 ms at 11025 Hz is 110 frames, 9.977 ms: after 10 s of device time exactly 11025 s worth of
// frames have been called for, however the period rounds.
TEST(AudioNullBackend, PeriodsOfNoWholeMillisecondsDoNotDrift) {
  ManualClock clock;
  auto b = NullBackend::Make(clock);
  Calls calls;
  auto dev = b->open(config(DeviceKind::Capture, SampleFormat::S16, 11025, 10, calls, clock));
  ASSERT_TRUE(dev);
  ASSERT_FALSE((*dev)->start());
  // The steps are whole milliseconds while a period is 110 frames, so the count follows from
  // frames and rate, not from the number of steps.
  for (int i = 0; i < 1000; ++i) {
    clock.advance(10ms);
    b->settle();
  }
  std::lock_guard lk(calls.mu);
  EXPECT_EQ(calls.at.size(), 11025u * 10 / 110);  // 1002 whole periods by 10 s
  EXPECT_EQ(calls.frames.front(), 110u);
}

TEST(AudioNullBackend, TapSeesPlaybackAndFeedFillsCapture) {
  ManualClock clock;
  auto b = NullBackend::Make(clock);
  std::atomic<int> tapped{0};
  std::atomic<bool> tapSawCallbackData{true};
  // The tap runs once per playback period with 80 16-bit frames (8000 Hz for 10 ms), 160 bytes.
  b->setPlaybackTap([&](const NullDeviceInfo& info, std::span<const std::byte> data) {
    EXPECT_EQ(info.kind, DeviceKind::Playback);
    EXPECT_EQ(data.size(), 80u * 2);
    for (auto v : data) {
      if (v != std::byte{0x11}) tapSawCallbackData = false;
    }
    ++tapped;
  });
  Calls silent, fed;
  auto capSilent = b->open(config(DeviceKind::Capture, SampleFormat::S16, 8000, 10, silent, clock));
  auto play = b->open(config(DeviceKind::Playback, SampleFormat::S16, 8000, 10, silent, clock));
  ASSERT_TRUE(capSilent && play);
  ASSERT_FALSE((*capSilent)->start());
  ASSERT_FALSE((*play)->start());
  // 20 ms gives each device two periods: two taps of the playback device and 160 zero samples from
  // the unfed capture device.
  clock.advance(20ms);
  b->settle();
  EXPECT_EQ(tapped, 2);
  EXPECT_TRUE(tapSawCallbackData);
  {
    std::lock_guard lk(silent.mu);
    EXPECT_EQ(silent.captured, std::vector<std::int16_t>(160, 0));
  }
  (*capSilent)->stop();
  (*play)->stop();

  std::int16_t next = 0;
  // The feed keeps a running count across calls, so three 80-frame periods after 30 ms yield 0 to
  // 239 in order.
  b->setCaptureFeed([&](const NullDeviceInfo& info, std::span<std::byte> data) {
    ASSERT_EQ(data.size(), info.periodFrames * 2u);
    for (std::size_t i = 0; i < info.periodFrames; ++i, ++next) std::memcpy(data.data() + 2 * i, &next, 2);
  });
  auto cap = b->open(config(DeviceKind::Capture, SampleFormat::S16, 8000, 10, fed, clock));
  ASSERT_TRUE(cap);
  ASSERT_FALSE((*cap)->start());
  clock.advance(30ms);
  b->settle();
  std::lock_guard lk(fed.mu);
  ASSERT_EQ(fed.captured.size(), 240u);
  for (std::size_t i = 0; i < fed.captured.size(); ++i) ASSERT_EQ(fed.captured[i], static_cast<std::int16_t>(i));
}

TEST(AudioNullBackend, AnyIdentifierAndManyDevicesAtOnce) {
  ManualClock clock;
  auto b = NullBackend::Make(clock);
  // Each Calls sits behind a unique_ptr so its address, which the callback keeps, stays fixed as
  // the vector grows.
  std::vector<std::unique_ptr<Calls>> calls;
  std::vector<std::unique_ptr<BackendDevice>> devs;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::make_unique<Calls>());
    auto c = config(i % 2 ? DeviceKind::Capture : DeviceKind::Playback, SampleFormat::F32, 48000, 20, *calls.back(),
                    clock);
    // Device 0 keeps the default empty id; the rest get ids made from arbitrary names, which the
    // null backend opens all the same.
    if (i > 0) c.id = identifierFromName("anything " + std::to_string(i));
    auto d = b->open(c);
    ASSERT_TRUE(d) << i;
    ASSERT_FALSE((*d)->start());
    devs.push_back(std::move(*d));
  }
  ASSERT_EQ(b->running().size(), 6u);
  // running() lists the devices in the order they were opened: index 0 has no id and index 3
  // carries its name.
  EXPECT_FALSE(b->running()[0].id);
  EXPECT_EQ(nameFromIdentifier(*b->running()[3].id), "anything 3");
  // 40 ms is two 20 ms periods for each of the six devices, playback and capture alike.
  clock.advance(40ms);
  b->settle();
  for (auto& c : calls) {
    std::lock_guard lk(c->mu);
    EXPECT_EQ(c->at.size(), 2u);
  }
  devs.clear();  // releasing a running device stops it
  EXPECT_TRUE(b->running().empty());
}

}  // namespace
}  // namespace tesk::audio
