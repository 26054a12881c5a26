#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <numeric>
#include <random>
#include <thread>

#include "audio/stream.hpp"
#include "base/log.hpp"
#include "bursty_far_end.hpp"
#include "null_rig.hpp"

namespace tesk::audio {
namespace {

using namespace std::chrono_literals;
using testing::Rig;

using Samples = std::vector<std::int16_t>;

// Drives a stream's callbacks by hand, as its devices would.
struct Driver {
  Stream& s;

  Samples play(std::size_t n) {
    Samples out(n, 12345);
    s.onPlayback(std::as_writable_bytes(std::span(out)), {}, static_cast<std::uint32_t>(n));
    return out;
  }
  void capture(const Samples& in) {
    s.onCapture({}, std::as_bytes(std::span(in)), static_cast<std::uint32_t>(in.size()));
  }
  void capture(std::int16_t value, std::size_t n) { capture(Samples(n, value)); }
};

Samples ramp(std::int16_t from, std::size_t n) {
  Samples out(n);
  std::iota(out.begin(), out.end(), from);
  return out;
}

bool allZero(const Samples& s) {
  return std::all_of(s.begin(), s.end(), [](std::int16_t v) { return v == 0; });
}

TEST(AudioStream, LimitsAndSaturation) {
  struct ClampCase {
    float in, hi, want;
  } clamps[] = {{3, 2, 2}, {2, 2, 2}, {1.5f, 2, 1.5f}, {-1, 4, 0}, {5, 4, 4}, {0, 4, 0}, {NAN, 2, 0}};
  for (auto c : clamps) EXPECT_EQ(clamp(c.in, c.hi), c.want) << c.in;
  struct SatCase {
    float in;
    std::int16_t want;
  } sats[] = {{40000, 32767}, {32767.9f, 32767}, {-40000, -32768}, {-32768.5f, -32768},
              {1.9f, 1},      {-1.9f, -1},       {0, 0},           {NAN, 0}};
  for (auto c : sats) EXPECT_EQ(sat16(c.in), c.want) << c.in;
}

TEST(AudioStream, RateFrameJitterAndQueueLimits) {
  struct Case {
    int rate, jitterMs;
    int wantRate, wantFrame;
    std::size_t wantPrefill, wantKeptOnOverflow;
  } cases[] = {
      {0, 0, 8000, 160, 480, 4000 - 240},
      {8000, -5, 8000, 160, 480, 4000 - 240},
      {16000, 20, 16000, 320, 320, 8000 - 160},
      {48000, 100, 48000, 960, 4800, 24000 - 2400},
      {8000, 500, 8000, 160, 4000, 4000 - 2000},
      {8000, 2000, 8000, 160, 4000, 4000 - 2000},  // capped at 500 ms
  };
  for (const auto& c : cases) {
    StreamOptions o;
    o.SampleRate = c.rate;
    o.JitterMs = c.jitterMs;
    Stream s(o);
    Driver d{s};
    std::string what = std::to_string(c.rate) + " Hz, " + std::to_string(c.jitterMs) + " ms";
    EXPECT_EQ(s.SampleRate(), c.wantRate) << what;
    EXPECT_EQ(s.FrameSize(), c.wantFrame) << what;

    // One sample short of the prefill: silence, nothing taken from the queue.
    s.WriteRemote(Samples(c.wantPrefill - 1, 7));
    EXPECT_TRUE(allZero(d.play(1))) << what;
    EXPECT_EQ(s.queued(), c.wantPrefill - 1) << what;
    s.WriteRemote(Samples{7});
    EXPECT_EQ(d.play(1), Samples{7}) << what;

    // Past maxQueue the oldest samples go, leaving maxQueue - prefill/2 of the newest.
    Stream t(o);
    std::size_t maxQueue = static_cast<std::size_t>(c.wantRate / 2);
    t.WriteRemote(ramp(0, maxQueue));
    EXPECT_EQ(t.queued(), maxQueue) << what;
    t.WriteRemote(Samples{-1});
    ASSERT_EQ(t.queued(), c.wantKeptOnOverflow) << what;
    if (c.wantKeptOnOverflow < c.wantPrefill) continue;  // still buffering: nothing to hear yet
    Driver dt{t};
    auto kept = dt.play(c.wantKeptOnOverflow);
    EXPECT_EQ(kept.back(), -1) << what;
    EXPECT_EQ(kept.front(), static_cast<std::int16_t>(maxQueue + 1 - c.wantKeptOnOverflow)) << what;
  }
}

TEST(AudioStream, OverflowWithinOneLargeBlockKeepsItsNewestSamples) {
  Stream s(StreamOptions{});
  s.WriteRemote(ramp(0, 100));
  s.WriteRemote(ramp(1000, 5000));  // larger than the whole queue
  ASSERT_EQ(s.queued(), 3760u);
  Driver d{s};
  auto got = d.play(3760);
  EXPECT_EQ(got, ramp(1000 + 5000 - 3760, 3760));
}

// At 500 ms of jitter the prefill is the whole queue and the trim leaves half of it: with 30 ms
// packets the queue would never hold exactly the prefill, so the overflow itself starts playback.
TEST(AudioStream, LongJitterStartsPlayingOnOverflow) {
  StreamOptions o;
  o.JitterMs = 500;
  Stream s(o);
  Driver d{s};
  std::int16_t next = 1;
  for (int i = 0; i < 16; ++i, next += 240) s.WriteRemote(ramp(next, 240));  // 3840 queued
  EXPECT_TRUE(allZero(d.play(80)));
  s.WriteRemote(ramp(next, 240));  // 4080: over the 4000 cap, trimmed to 2000
  next += 240;
  ASSERT_EQ(s.queued(), 2000u);
  EXPECT_EQ(d.play(80), ramp(static_cast<std::int16_t>(next - 2000), 80));
}

TEST(AudioStream, PrefillThenUnderrunThenBufferingAgain) {
  StreamOptions o;
  o.JitterMs = 60;
  Stream s(o);
  Driver d{s};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(allZero(d.play(80)));
  EXPECT_EQ(s.remoteLevel(), 0.0f);
  s.WriteRemote(ramp(1, 160));
  s.WriteRemote(ramp(161, 160));
  EXPECT_TRUE(allZero(d.play(80)));  // 320 of 480 queued
  s.WriteRemote(ramp(321, 160));
  EXPECT_EQ(d.play(400), ramp(1, 400));  // prefill reached: played as it comes
  s.WriteRemote(ramp(481, 20));

  // Underrun in the middle of a callback: what is queued, then zeros.
  auto got = d.play(200);
  Samples want = ramp(401, 100);
  want.resize(200, 0);
  EXPECT_EQ(got, want);

  // Silent until the queue holds the prefill again.
  s.WriteRemote(ramp(1, 479));
  EXPECT_TRUE(allZero(d.play(80)));
  s.WriteRemote(ramp(480, 1));
  EXPECT_EQ(d.play(80), ramp(1, 80));
}

TEST(AudioStream, VolumeSaturatesButTheLevelDoesNot) {
  struct Case {
    float volume;
    std::int16_t in;
    std::int16_t want;
    float wantLevel;
  } cases[] = {
      {2, 20000, 32767, 40000}, {2, -20000, -32768, 40000}, {3, 10000, 20000, 20000}, {1, 1234, 1234, 1234},
      {0.5f, 3, 1, 1.5f},       {0.5f, -3, -1, 1.5f},       {-1, 1000, 0, 0},
  };
  for (const auto& c : cases) {
    StreamOptions o;
    o.Volume = c.volume;
    o.JitterMs = 1;
    Stream s(o);
    Driver d{s};
    s.WriteRemote(Samples(80, c.in));
    EXPECT_EQ(d.play(80), Samples(80, c.want)) << c.volume << " x " << c.in;
    EXPECT_FLOAT_EQ(s.remoteLevel(), c.wantLevel) << c.volume << " x " << c.in;
  }
  Stream s(StreamOptions{});
  Driver d{s};
  s.SetVolume(5);
  s.WriteRemote(Samples(480, 100));
  EXPECT_EQ(d.play(1), Samples{200});
  s.SetVolume(-2);
  EXPECT_EQ(d.play(1), Samples{0});
}

// Plays in 20 ms periods with one 20 ms block written after each, so the queue keeps its level unless
// the drain takes something out. Returns what was played; `lowest` is the smallest level a period found.
struct SteadyCall {
  Stream& s;
  std::function<Samples(std::size_t)> next;  // the far end's next block
  std::size_t lowest = SIZE_MAX;

  Samples run(int periods) {
    Driver d{s};
    auto frame = static_cast<std::size_t>(s.FrameSize());
    Samples played;
    for (int i = 0; i < periods; ++i) {
      lowest = std::min(lowest, s.queued());
      auto out = d.play(frame);
      played.insert(played.end(), out.begin(), out.end());
      s.WriteRemote(next(frame));
    }
    return played;
  }
};

// The drain takes audio out only when the queue has stayed more than a frame above the jitter target
// for a while; at or below that, every sample plays, in order.
TEST(AudioStream, DrainLeavesAQueueNearItsTargetWhole) {
  struct Case {
    int rate, jitterMs;
    int extra;  // samples above the target at the queue's lowest
    bool wantDrain;
  } cases[] = {
      {8000, 60, 0, false},   {8000, 60, 160, false}, {8000, 60, 161, true}, {8000, 20, 160, false},
      {8000, 200, 160, false}, {48000, 60, 960, false}, {48000, 60, 961, true},
  };
  for (const auto& c : cases) {
    StreamOptions o;
    o.SampleRate = c.rate;
    o.JitterMs = c.jitterMs;
    Stream s(o);
    auto frame = static_cast<std::size_t>(s.FrameSize());
    auto prefill = static_cast<std::size_t>(c.rate) * c.jitterMs / 1000;
    std::int16_t counter = 0;
    auto ramp = [&](std::size_t n) {
      Samples b(n);
      for (auto& v : b) v = counter++;
      return b;
    };
    s.WriteRemote(ramp(prefill + c.extra));
    SteadyCall call{s, ramp};
    auto played = call.run(300);  // 6 s
    std::string what = std::to_string(c.rate) + " Hz, " + std::to_string(c.jitterMs) + " ms, +" +
                       std::to_string(c.extra);
    EXPECT_GE(call.lowest, prefill) << what;  // never drained below the target
    if (c.wantDrain) {
      EXPECT_LE(call.lowest, prefill + frame) << what;
      continue;
    }
    EXPECT_EQ(call.lowest, prefill + c.extra) << what;
    for (std::size_t i = 0; i < played.size(); ++i) {
      ASSERT_EQ(played[i], static_cast<std::int16_t>(i)) << what << ": sample " << i;
    }
  }
}

// After a stall and burst the queue comes back to the target a splice at a time, and a tone stays a
// tone: its level holds in every period and no step between samples is larger than the tone's own.
TEST(AudioStream, DrainBringsTheQueueBackAndKeepsAToneWhole) {
  struct Case {
    int rate;
    double hz;
  } cases[] = {{8000, 440}, {8000, 1000}, {8000, 300}, {8000, 3100}, {16000, 523.25}, {48000, 440}};
  for (const auto& c : cases) {
    StreamOptions o;
    o.SampleRate = c.rate;
    o.JitterMs = 60;
    Stream s(o);
    auto frame = static_cast<std::size_t>(s.FrameSize());
    auto prefill = static_cast<std::size_t>(c.rate) * 60 / 1000;
    const double amplitude = 12000;
    std::size_t n = 0;
    auto tone = [&](std::size_t count) {
      Samples b(count);
      for (auto& v : b) v = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * c.hz * double(n++) / c.rate)));
      return b;
    };
    s.WriteRemote(tone(prefill + static_cast<std::size_t>(c.rate) * 360 / 1000));  // 360 ms too many
    SteadyCall call{s, tone};
    auto played = call.run(250);  // 5 s
    std::string what = std::to_string(c.hz) + " Hz at " + std::to_string(c.rate);

    EXPECT_GE(call.lowest, prefill) << what;
    EXPECT_LE(s.queued(), prefill + frame) << what;  // back: at most a frame above
    const double toneStep = 2 * amplitude * std::sin(M_PI * c.hz / c.rate);
    double worstStep = 0;
    for (std::size_t i = 1; i < played.size(); ++i) {
      worstStep = std::max(worstStep, std::abs(double(played[i]) - double(played[i - 1])));
    }
    EXPECT_LE(worstStep, toneStep * 1.05 + 2) << what;
    double weakest = 1;
    for (std::size_t at = 0; at + frame <= played.size(); at += frame) {
      std::vector<float> w;
      for (std::size_t i = at; i < at + frame; ++i) w.push_back(static_cast<float>(played[i] / 32768.0));
      weakest = std::min(weakest, testing::toneLevel(w, c.hz, c.rate));
    }
    EXPECT_GT(weakest, 0.8 * amplitude / 32768 / 2) << what;
  }
}

// Packets that come in bursts further apart than the drain's window: the audio of one burst must last
// until the next, so the drain may never make the queue run dry where it would not have run dry without
// it. It still takes out what a stall left (the row with more audio at first). Each row prints its counts.
TEST(AudioStream, DrainNeverMakesBurstyArrivalsRunDry) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> irregular(5, 15);
  std::vector<int> wifi(200);
  for (auto& n : wifi) n = irregular(rng);
  const testing::Bursts cases[] = {
      {60, {10}},     {60, {12}},     {60, {15}},           {100, {15}},          {60, {5, 15}},
      {60, wifi},     {20, {10}},     {60, {10}, 0, 10},    {60, {25}},           {60, {1}},
      {60, {10}, 200}, {60, wifi, 200},
  };
  for (const auto& c : cases) {
    auto r = testing::playBursts(c);
    std::printf("%-62s %3d silent periods (without the drain %d), %5zu samples cut (without %zu)\n", c.name().c_str(),
                r.silent, r.silentWithoutDrain, r.cut, r.cutWithoutDrain);
    EXPECT_LE(r.silent, r.silentWithoutDrain) << c.name();
    if (c.extraMs > 0) {
      EXPECT_GE(r.cut, static_cast<std::size_t>(c.extraMs / 2 * 8)) << c.name() << ": half of it out";
    }
  }
}

TEST(AudioStream, MicrophoneGainAndFrames) {
  struct Case {
    float gain;
    std::int16_t in;
    std::int16_t want;
  } cases[] = {{1, 1000, 1000}, {2, 20000, 32767}, {2, -20000, -32768}, {5, 1000, 4000}, {-1, 1000, 0}, {0.5f, 3, 1}};
  for (const auto& c : cases) {
    StreamOptions o;
    o.MicGain = c.gain;
    Stream s(o);
    Driver d{s};
    d.capture(c.in, 80);
    EXPECT_EQ(s.Mic().size(), 0u);
    d.capture(c.in, 80);
    auto [frame, ok] = s.ReadMic();
    ASSERT_TRUE(ok);
    EXPECT_EQ(frame, Samples(160, c.want)) << c.gain << " x " << c.in;
  }
  // Buffers of any size are cut into whole frames in order; the remainder waits.
  Stream s(StreamOptions{});
  Driver d{s};
  s.SetMicGain(1);
  d.capture(ramp(0, 100));
  d.capture(ramp(100, 300));
  ASSERT_EQ(s.Mic().size(), 2u);
  EXPECT_EQ(s.ReadMic().first, ramp(0, 160));
  EXPECT_EQ(s.ReadMic().first, ramp(160, 160));
  d.capture(ramp(400, 80));
  EXPECT_EQ(s.ReadMic().first, ramp(320, 160));
}

// Sound servers may hand over capture in large blocks; each block arrives in one device callback and
// waits in the queue until the send side takes it. Only a stall longer than the whole queue drops audio,
// the oldest first, counted and logged once per burst.
TEST(AudioStream, LargeCaptureBlocksReachTheSendSideWhole) {
  struct Case {
    int blockMs;
    std::size_t wantQueued;
    std::uint64_t wantDropped;
  } cases[] = {
      {200, 10, 0},     // a raised server quantum
      {2000, 100, 0},   // the blocks of a source that delivers every 2 s
      {5000, 250, 0},   // the whole queue
      {6000, 250, 50},  // a 6 s stall: the first second goes
  };
  for (const auto& c : cases) {
    std::vector<std::string> logged;
    log::setSink([&](const std::string& line) { logged.push_back(line); });
    Stream s(StreamOptions{});
    Driver d{s};
    std::atomic<int> monitored{0};
    s.SetMonitor([&](std::span<const std::int16_t> local, std::span<const std::int16_t> remote) {
      EXPECT_EQ(local.size(), 160u);
      EXPECT_TRUE(remote.empty());
      ++monitored;
    });
    // Frame k holds the value k + 1, in one callback of blockMs.
    int frames = c.blockMs / 20;
    Samples block;
    for (int k = 0; k < frames; ++k) block.insert(block.end(), 160, static_cast<std::int16_t>(k + 1));
    d.capture(block);
    EXPECT_EQ(monitored, frames) << c.blockMs;
    ASSERT_EQ(s.Mic().size(), c.wantQueued) << c.blockMs;
    EXPECT_EQ(s.Mic().dropped(), c.wantDropped) << c.blockMs;
    for (std::size_t k = 0; k < c.wantQueued; ++k) {
      ASSERT_EQ(s.ReadMic().first, Samples(160, static_cast<std::int16_t>(c.wantDropped + k + 1))) << c.blockMs;
    }
    d.capture(999, 160);  // room again: the burst is over
    EXPECT_EQ(s.ReadMic().first, Samples(160, 999));
    log::setSink({});
    auto drops = std::count_if(logged.begin(), logged.end(),
                               [](const std::string& l) { return l.find("descartado") != std::string::npos; });
    EXPECT_EQ(drops, c.wantDropped ? 1 : 0) << c.blockMs;
    if (c.wantDropped) {
      EXPECT_NE(logged.back().find("quadros=" + std::to_string(c.wantDropped)), std::string::npos) << logged.back();
    }
  }
}

// A late 2 s block that the library hands over as 100 periods in a row: none of them sends at once (the first
// would send the block's oldest audio as if it were new); the next playback period sends, with the whole block
// queued.
TEST(AudioStream, OnlyCapturePeriodsInTheirRhythmSendAtOnce) {
  Stream s(StreamOptions{});
  Driver d{s};
  std::atomic<int> sends{0};
  s.SetDeviceWork({nullptr, [&] { ++sends; }});
  for (int k = 0; k < 100; ++k) d.capture(1, 160);
  EXPECT_LT(sends.load(), 5) << "of 100 periods handed over at once";
  EXPECT_EQ(s.Mic().size(), 100u);
}

TEST(AudioStream, NoiseGateHoldsAQuarterSecondThenFades) {
  StreamOptions o;
  o.NoiseGate = true;
  Stream s(o);
  Driver d{s};
  auto drain = [&] {
    Samples all;
    while (s.Mic().size() > 0) {
      auto f = s.ReadMic().first;
      all.insert(all.end(), f.begin(), f.end());
    }
    return all;
  };
  d.capture(250, 80);  // exactly the threshold counts as loud
  for (int i = 0; i < 25; ++i) d.capture(100, 80);  // 2000 samples of hold at 8000 Hz
  auto open = drain();
  ASSERT_EQ(open.size(), 160u * 13);
  EXPECT_TRUE(std::all_of(open.begin(), open.begin() + 80, [](auto v) { return v == 250; }));
  EXPECT_TRUE(std::all_of(open.begin() + 80, open.end(), [](auto v) { return v == 100; }));

  d.capture(100, 80);  // the hold is over: fade toward silence, 1% per sample
  d.capture(100, 80);
  d.capture(100, 2000);
  auto fading = drain();
  ASSERT_GE(fading.size(), 2000u);
  EXPECT_EQ(fading[0], 99);
  EXPECT_LT(fading[200], 14);
  EXPECT_EQ(fading.back(), 0);

  d.capture(1000, 80);  // one loud buffer reopens at once, rising by the same smoothing
  d.capture(1000, 400);
  auto reopened = drain();
  ASSERT_GE(reopened.size(), 400u);
  EXPECT_EQ(reopened[79], 0);  // the tail of the faded buffer came first
  EXPECT_LT(reopened[80], 20);
  EXPECT_GT(reopened[80 + 299], 940);
}

TEST(AudioStream, NoiseGateClosedFromTheStart) {
  StreamOptions o;
  o.NoiseGate = true;
  Stream s(o);
  Driver d{s};
  d.capture(100, 160);
  auto f = s.ReadMic().first;
  EXPECT_EQ(f[0], 99);
  EXPECT_LT(f[159], 21);
}

TEST(AudioStream, EchoDuckingFollowsTheFarEndLevel) {
  struct Case {
    const char* what;
    std::int16_t remote;  // played at volume 1: the far end's level
    std::int16_t local;
    bool noiseGate;
    float wantFactor;  // where the microphone settles
  } cases[] = {
      {"far end loud, near end quiet: ducked", 500, 200, false, 0.12f},
      {"near end louder than 1.8 x far end: open", 500, 1000, false, 1.0f},
      {"far end at 400 is not loud", 400, 100, false, 1.0f},
      {"far end silent", 0, 100, false, 1.0f},
      {"gate closed as well: silence", 500, 100, true, 0.0f},
  };
  for (const auto& c : cases) {
    StreamOptions o;
    o.EchoSuppression = true;
    o.NoiseGate = c.noiseGate;
    o.JitterMs = 1;
    Stream s(o);
    Driver d{s};
    s.WriteRemote(Samples(80, c.remote));
    d.play(80);
    ASSERT_FLOAT_EQ(s.remoteLevel(), std::abs(c.remote)) << c.what;
    for (int i = 0; i < 10; ++i) d.capture(c.local, 160);  // 1600 samples: settled
    Samples last;
    while (s.Mic().size() > 0) last = s.ReadMic().first;
    EXPECT_NEAR(last.back(), c.wantFactor * c.local, 1.0) << c.what;
  }
  // Without echo suppression the far end does not matter.
  StreamOptions o;
  o.JitterMs = 1;
  Stream s(o);
  Driver d{s};
  s.WriteRemote(Samples(80, 5000));
  d.play(80);
  d.capture(200, 160);
  EXPECT_EQ(s.ReadMic().first, Samples(160, 200));
}

TEST(AudioStream, MonitorSeesRemoteBlocksBeforeTheQueueAndNothingFromPlayback) {
  Stream s(StreamOptions{});
  Driver d{s};
  std::mutex mu;
  std::vector<Samples> remote;
  s.SetMonitor([&](std::span<const std::int16_t> local, std::span<const std::int16_t> r) {
    std::lock_guard lk(mu);
    EXPECT_TRUE(local.empty());
    remote.emplace_back(r.begin(), r.end());
  });
  for (int i = 0; i < 30; ++i) s.WriteRemote(Samples(160, static_cast<std::int16_t>(i)));  // overflows the queue
  d.play(800);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(remote.size(), 30u);
    EXPECT_EQ(remote[0], Samples(160, 0));  // dropped from playback, still recorded
  }
  s.SetMonitor(nullptr);
  s.WriteRemote(Samples(160, 1));
  std::lock_guard lk(mu);
  EXPECT_EQ(remote.size(), 30u);
}

TEST(AudioStream, CloseIsFinal) {
  Stream s(StreamOptions{});
  Driver d{s};
  std::atomic<int> monitored{0};
  s.SetMonitor([&](auto, auto) { ++monitored; });
  d.capture(5, 160);
  s.Close();
  s.Close();
  s.WriteRemote(Samples(480, 1));
  d.capture(5, 160);
  EXPECT_EQ(monitored, 1);
  EXPECT_EQ(s.queued(), 0u);
  auto first = s.ReadMic();  // a frame made before the close is still handed out
  EXPECT_TRUE(first.second);
  auto after = s.ReadMic();
  EXPECT_FALSE(after.second);
  EXPECT_EQ(s.Mic().receive(Context::background(), 1s).status, MicQueue::Status::Closed);
}

TEST(AudioStream, MicReceiveGivesUpOnTimeoutOrCancel) {
  Stream s(StreamOptions{});
  EXPECT_EQ(s.Mic().receive(Context::background(), 5ms).status, MicQueue::Status::TimedOut);
  auto ctx = Context::background().withCancel();
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_EQ(s.Mic().receive(ctx, 60s).status, MicQueue::Status::Cancelled);
  canceller.join();
  // A frame that arrives while the reader waits wakes it.
  std::thread producer([&] { Driver{s}.capture(3, 160); });
  auto got = s.Mic().receive(Context::background(), 60s);
  producer.join();
  EXPECT_EQ(got.status, MicQueue::Status::Frame);
  EXPECT_EQ(got.frame, Samples(160, 3));
}

// The stream on real (null) devices: a known microphone signal in, a known remote signal out,
// with the devices' own timing.
TEST(AudioStream, OnDevicesFramesAndPlaybackFollowTheClock) {
  Rig rig;
  std::atomic<std::int16_t> next{0};
  rig.null->setCaptureFeed([&](const NullDeviceInfo& info, std::span<std::byte> data) {
    for (std::size_t i = 0; i < info.periodFrames; ++i) {
      std::int16_t v = next++;
      std::memcpy(data.data() + 2 * i, &v, 2);
    }
  });
  StreamOptions o;
  o.OutputDevice = "aa";
  o.InputDevice = "bb";
  auto opened = rig.engine->OpenStream(o);
  ASSERT_TRUE(opened) << opened.error().text();
  auto s = *opened;

  auto running = rig.running();
  ASSERT_EQ(running.size(), 2u);
  for (const auto& d : running) {
    EXPECT_EQ(d.format, SampleFormat::S16);
    EXPECT_EQ(d.sampleRate, 8000);
    EXPECT_EQ(d.periodFrames, 160u);  // one 20 ms frame per period
    EXPECT_EQ(testing::idOf(d), d.kind == DeviceKind::Playback ? "aa" : "bb");
  }

  // The far end sends 20 ms blocks every 20 ms; the microphone makes a frame every 20 ms.
  std::int16_t remote = 1;
  for (int ms = 0; ms < 200; ms += 20) {
    Samples block(160);
    for (auto& v : block) v = remote++;
    s->WriteRemote(block);
    rig.advance(10ms);
    EXPECT_EQ(s->Mic().size(), static_cast<std::size_t>(ms / 20)) << ms;
    rig.advance(10ms);
    EXPECT_EQ(s->Mic().size(), static_cast<std::size_t>(ms / 20 + 1)) << ms;
  }
  for (int i = 0; i < 10; ++i) {
    auto [frame, ok] = s->ReadMic();
    ASSERT_TRUE(ok);
    EXPECT_EQ(frame, ramp(static_cast<std::int16_t>(160 * i), 160)) << i;
  }

  auto played = rig.played.of(running.front().kind == DeviceKind::Playback ? running.front().serial
                                                                           : running.back().serial)
                    .samples;
  ASSERT_EQ(played.size(), 200u * 8);
  // Silent until 480 samples were queued (the third block, written at 40 ms), then in order.
  auto firstSound = std::find_if(played.begin(), played.end(), [](float v) { return v != 0; }) - played.begin();
  EXPECT_EQ(firstSound, 320);  // two silent periods; sound from the one due at 60 ms
  for (std::size_t i = 0; i < played.size() - firstSound; ++i) ASSERT_EQ(played[firstSound + i], float(i + 1)) << i;

  s->Close();
  EXPECT_TRUE(rig.running().empty());
  rig.engine->settleReleases();
  EXPECT_EQ(rig.backend->live(), 0);
}

TEST(AudioStream, OpenFailuresLeaveNothingOpen) {
  struct Case {
    const char* what;
    std::string refuse, refuseStart;
    std::string wantError;
  } cases[] = {
      {"output cannot be opened", "aa", "", "dispositivo recusado: aa"},
      {"input cannot be opened", "bb", "", "dispositivo recusado: bb"},
      {"output cannot start", "", "aa", "falha ao iniciar dispositivo"},
      {"input cannot start", "", "bb", "falha ao iniciar dispositivo"},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Both devices are there: a device that is not there is stood in for (stream_devices_test.cpp).
    for (auto kind : {DeviceKind::Playback, DeviceKind::Capture}) {
      rig.backend->script(kind, std::vector{DeviceInfo{*parseDeviceId(kind == DeviceKind::Playback ? "aa" : "bb"),
                                                       "", false}});
    }
    if (!c.refuse.empty()) rig.backend->refuse(c.refuse);
    if (!c.refuseStart.empty()) rig.backend->refuseStart(c.refuseStart);
    StreamOptions o;
    o.OutputDevice = "aa";
    o.InputDevice = "bb";
    auto s = rig.engine->OpenStream(o);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().text(), c.wantError) << c.what;
    rig.engine->settleReleases();
    EXPECT_EQ(rig.backend->live(), 0) << c.what;
    EXPECT_TRUE(rig.running().empty()) << c.what;
  }
  Rig rig;
  StreamOptions o;
  o.SampleRate = 10;
  EXPECT_FALSE(rig.engine->OpenStream(o));
}

// A sound server takes seconds to release a device: a hang-up hands the stream's devices to the engine's
// closer and returns while their release is held. A device that goes away while it waits for its release,
// after the stream is gone, is told to no one; each device is released once.
TEST(AudioStream, ACloseNeverWaitsForItsDevicesRelease) {
  Rig rig;
  testing::HeldReleases releases(*rig.null);
  StreamOptions o;
  o.OutputDevice = deviceIdText(identifierFromName("Fone"));
  auto opened = rig.engine->OpenStream(o);
  ASSERT_TRUE(opened) << opened.error().text();
  auto s = *opened;
  auto closing = std::async(std::launch::async, [&] { s->Close(); });
  const bool returned = testing::eventually([&] { return closing.wait_for(0s) == std::future_status::ready; });
  s.reset();
  rig.null->unplug(DeviceKind::Playback, "Fone");
  releases.letGo();
  closing.wait();
  EXPECT_TRUE(returned) << "the close waited for its devices' release";
  EXPECT_TRUE(testing::eventually([&] { return rig.backend->live() == 0; }));
  EXPECT_EQ(releases.count(releases.ended), 2);
}

// A stream that outlives its engine, or is closed after the engine was, releases its own devices: the engine's
// closer has stopped.
TEST(AudioStream, AStreamClosedAfterItsEngineReleasesItsOwnDevices) {
  struct Case {
    const char* what;
    bool destroyed;
  } cases[] = {{"engine closed", false}, {"engine destroyed", true}};
  for (const auto& c : cases) {
    ManualClock clock;
    auto null = NullBackend::Make(clock);
    auto backend = std::make_shared<testing::ScriptedBackend>(null);
    auto engine = std::make_unique<Engine>(backend, clock);
    auto s = engine->OpenStream(StreamOptions{});
    ASSERT_TRUE(s) << s.error().text();
    engine->Close();
    if (c.destroyed) engine.reset();
    (*s)->Close();
    EXPECT_EQ(backend->live(), 0) << c.what;
  }
}

}  // namespace
}  // namespace tesk::audio
