// Cost of the audio callbacks per 20 ms of call audio, and the delay the jitter queue adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "audio/patterns.hpp"
#include "audio/player.hpp"
#include "audio/stream.hpp"
#include "bursty_far_end.hpp"

namespace tesk::audio {
namespace {

constexpr int kRate = 8000;
constexpr std::size_t kFrame = kRate / 50;  // 20 ms

std::vector<std::int16_t> tone(std::size_t n, double hz, double amplitude) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * i / kRate));
  return out;
}

// One 20 ms block from the far end and the playback of 20 ms (two 10 ms device periods).
void BM_StreamPlayback20ms(benchmark::State& state) {
  StreamOptions o;
  o.Volume = 0.8f;
  Stream s(o);
  auto block = tone(kFrame, 1000, 8000);
  std::vector<std::int16_t> out(kFrame / 2);
  auto bytes = std::as_writable_bytes(std::span(out));
  for (int i = 0; i < 3; ++i) s.WriteRemote(block);  // past the prefill
  for (auto _ : state) {
    s.WriteRemote(block);
    s.onPlayback(bytes, {}, kFrame / 2);
    s.onPlayback(bytes, {}, kFrame / 2);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StreamPlayback20ms);

// 20 ms of microphone (two 10 ms device periods) with gate and echo ducking on, and the send loop
// taking the finished frame. Arg: 1 with a recorder-like monitor installed.
void BM_StreamCapture20ms(benchmark::State& state) {
  StreamOptions o;
  o.NoiseGate = true;
  o.EchoSuppression = true;
  o.MicGain = 1.5f;
  Stream s(o);
  std::size_t monitored = 0;
  if (state.range(0)) s.SetMonitor([&](std::span<const std::int16_t> l, std::span<const std::int16_t>) { monitored += l.size(); });
  auto in = tone(kFrame / 2, 440, 3000);
  auto bytes = std::as_bytes(std::span(in));
  for (auto _ : state) {
    s.onCapture({}, bytes, kFrame / 2);
    s.onCapture({}, bytes, kFrame / 2);
    auto frame = s.ReadMic();
    benchmark::DoNotOptimize(frame.first.data());
  }
  benchmark::DoNotOptimize(monitored);
}
BENCHMARK(BM_StreamCapture20ms)->Arg(0)->Arg(1);

// A ringtone player's callback for one 20 ms period at 48000 Hz.
void BM_PlayerCallback20ms(benchmark::State& state) {
  Player p(NewPatternGenerator(ringtonePatterns().at("classic"), true), 0.8f);
  std::vector<float> out(960);
  auto bytes = std::as_writable_bytes(std::span(out));
  for (auto _ : state) {
    p.onData(bytes, 960);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlayerCallback20ms);

// The delay from WriteRemote to playback, on a simulated timeline: 20 ms packets, device periods of
// the second arg (10 or 20 ms), measured at the first sample of every packet (the device's own output
// buffering comes on top). First arg: the packets' arrival jitter in ms (each is 0..arg late).
// Counters in ms; underruns per minute.
void BM_StreamAddedLatency(benchmark::State& state) {
  const int jitter = static_cast<int>(state.range(0));
  const int period = static_cast<int>(state.range(1));
  const std::size_t periodSamples = kRate / 1000 * static_cast<std::size_t>(period);
  constexpr int kBlocks = 3000;  // one minute
  double sum = 0, worst = 0;
  std::size_t measured = 0, underruns = 0;
  for (auto _ : state) {
    Stream s(StreamOptions{});  // JitterMs 0: the default 60 ms
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> late(0, jitter);
    std::vector<std::pair<int, int>> arrivals;  // (time, block)
    for (int b = 0; b < kBlocks; ++b) arrivals.emplace_back(b * 20 + late(rng), b);
    std::sort(arrivals.begin(), arrivals.end());
    std::vector<int> writtenAt(kBlocks, 0);
    std::size_t next = 0;
    std::vector<std::int16_t> block(kFrame), out(periodSamples);
    bool wasPlaying = false;
    for (int t = 0; t <= kBlocks * 20 + 500; t += period) {
      while (next < arrivals.size() && arrivals[next].first <= t) {
        auto [at, b] = arrivals[next++];
        writtenAt[b] = at;
        // The first sample of block b is -(b + 1), the others b + 1.
        std::fill(block.begin(), block.end(), static_cast<std::int16_t>(b + 1));
        block[0] = static_cast<std::int16_t>(-(b + 1));
        s.WriteRemote(block);
      }
      s.onPlayback(std::as_writable_bytes(std::span(out)), {}, static_cast<std::uint32_t>(periodSamples));
      bool playing = false;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != 0) playing = true;
        if (out[i] >= 0) continue;
        double delay = t + i * 1000.0 / kRate - writtenAt[-out[i] - 1];
        sum += delay;
        worst = std::max(worst, delay);
        ++measured;
      }
      if (wasPlaying && !playing && next < arrivals.size()) ++underruns;
      wasPlaying = playing;
    }
  }
  state.counters["mean_ms"] = measured ? sum / measured : 0;
  state.counters["max_ms"] = worst;
  state.counters["underruns_per_min"] = static_cast<double>(underruns) / state.iterations();
}
BENCHMARK(BM_StreamAddedLatency)
    ->ArgsProduct({{0, 20, 40}, {10, 20}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// How the jitter queue's delay recovers: a recorded minute of 20 ms packets (each 0..10 ms late, the
// same pattern every run) played by a device with 20 ms periods, with the default 60 ms target.
// Scenarios: 0 steady; 1 a 1 s stall at 10 s and the burst that follows; 2 and 3 the far end's clock
// 0.5 % fast and 0.5 % slow; 4 and 5 1 % fast and 1 % slow. Prints the delay from WriteRemote to playback above the target (the worst
// of every second, in ms; 0 when at or below it) and sets counters: the worst above the target after
// the first 2 s (for the stall: from 5 s after the burst) and, for the stall, how long after the burst
// the delay stayed within 20 ms of the target.
void BM_StreamDelayRecovers(benchmark::State& state) {
  const int scenario = static_cast<int>(state.range(0));
  const char* names[] = {"steady",           "stall 1 s + burst", "far clock +0.5 %",
                         "far clock -0.5 %", "far clock +1 %",    "far clock -1 %"};
  constexpr int kSeconds = 60, kTargetMs = 60, kStallAtMs = 10000, kStallMs = 1000;
  const double drifts[] = {1.0, 1.0, 1.005, 0.995, 1.01, 0.99};
  const double drift = drifts[scenario];
  double worstAfter = 0, recoveredAfter = -1;
  std::vector<double> perSecond(kSeconds, 0);
  for (auto _ : state) {
    Stream s(StreamOptions{});
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> lateUs(0, 10000);
    // Arrival times in µs of our clock: the far end sends every 20 ms of its own clock.
    std::vector<std::int64_t> arrivals;
    for (int b = 0;; ++b) {
      auto sent = static_cast<std::int64_t>(b * 20000.0 / drift);
      if (sent > std::int64_t{kSeconds} * 1000000) break;
      auto at = sent + lateUs(rng);
      if (scenario == 1 && sent >= kStallAtMs * 1000 && sent < (kStallAtMs + kStallMs) * 1000) {
        at = std::max<std::int64_t>(at, (kStallAtMs + kStallMs) * 1000);
      }
      arrivals.push_back(at);
    }
    std::sort(arrivals.begin(), arrivals.end());
    auto block = tone(kFrame, 440, 8000);
    std::vector<std::int16_t> out(kFrame);
    // The queue keeps samples in order and only ever drops some, so the sample at its head after a
    // period is sample written - queued, and its delay is when it plays minus when it was written.
    std::vector<std::int64_t> writtenAt;  // per block
    std::size_t next = 0;
    double lastBad = 0;
    for (std::int64_t t = 20000; t < std::int64_t{kSeconds} * 1000000; t += 20000) {
      while (next < arrivals.size() && arrivals[next] <= t) {
        s.WriteRemote(block);
        writtenAt.push_back(arrivals[next++]);
      }
      s.onPlayback(std::as_writable_bytes(std::span(out)), {}, kFrame);
      std::size_t queued = s.queued();
      if (queued == 0) continue;
      std::size_t head = writtenAt.size() * kFrame - queued;
      double delayMs = static_cast<double>(t + 20000 - writtenAt[head / kFrame]) / 1000;
      double above = delayMs - kTargetMs;
      double ms = static_cast<double>(t) / 1000;
      auto sec = static_cast<std::size_t>(t / 1000000);
      perSecond[sec] = std::max(perSecond[sec], above);
      const double from = scenario == 1 ? kStallAtMs + kStallMs + 5000 : 2000;
      if (ms >= from) worstAfter = std::max(worstAfter, above);
      if (scenario == 1 && ms >= kStallAtMs + kStallMs && above > 20) lastBad = ms;
    }
    if (scenario == 1) recoveredAfter = (lastBad - (kStallAtMs + kStallMs) + 20) / 1000;
  }
  std::printf("%s: delay above target, worst of each second (ms):", names[scenario]);
  for (double v : perSecond) std::printf(" %.0f", v);
  std::printf("\n");
  state.counters["worst_above_ms"] = worstAfter;
  if (scenario == 1) state.counters["back_within_20ms_after_s"] = recoveredAfter;
}
BENCHMARK(BM_StreamDelayRecovers)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

// Packets that come in bursts further apart than the drain's window (Wi-Fi power saving, some mobile
// links), 20 s of a tone played with 20 ms device periods against a model of the same queue without the
// drain. Args: the jitter setting in ms, the packets per burst (a burst every that many times 20 ms).
// Prints and counts the playback periods with a gap, with the drain and without it, and the samples the
// drain took out.
void BM_StreamBursts(benchmark::State& state) {
  const testing::Bursts bursts{static_cast<int>(state.range(0)), {static_cast<int>(state.range(1))}};
  testing::BurstsOutcome r;
  for (auto _ : state) r = testing::playBursts(bursts);
  std::printf("%s: %d silent periods in %d s (without the drain %d), %zu samples cut\n", bursts.name().c_str(),
              r.silent, bursts.seconds, r.silentWithoutDrain, r.cut);
  state.counters["silent_periods"] = r.silent;
  state.counters["silent_without_drain"] = r.silentWithoutDrain;
  state.counters["samples_cut"] = static_cast<double>(r.cut);
}
BENCHMARK(BM_StreamBursts)
    ->Args({60, 10})
    ->Args({60, 12})
    ->Args({60, 15})
    ->Args({100, 15})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::audio
