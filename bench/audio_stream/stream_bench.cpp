// Cost of the audio callbacks per 20 ms of call audio, and the delay the jitter queue adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "audio/patterns.hpp"
#include "audio/player.hpp"
#include "audio/stream.hpp"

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

// The delay from WriteRemote to playback, on a simulated timeline: 20 ms packets, 10 ms device periods,
// measured at the first sample of every packet (the device's own output buffering comes on top).
// Arg: the packets' arrival jitter in ms (each is 0..arg late). Counters in ms; underruns per minute.
void BM_StreamAddedLatency(benchmark::State& state) {
  const int jitter = static_cast<int>(state.range(0));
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
    std::vector<std::int16_t> block(kFrame), out(kFrame / 2);
    bool wasPlaying = false;
    for (int t = 0; t <= kBlocks * 20 + 500; t += 10) {
      while (next < arrivals.size() && arrivals[next].first <= t) {
        auto [at, b] = arrivals[next++];
        writtenAt[b] = at;
        // The first sample of block b is -(b + 1), the others b + 1.
        std::fill(block.begin(), block.end(), static_cast<std::int16_t>(b + 1));
        block[0] = static_cast<std::int16_t>(-(b + 1));
        s.WriteRemote(block);
      }
      s.onPlayback(std::as_writable_bytes(std::span(out)), {}, kFrame / 2);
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
BENCHMARK(BM_StreamAddedLatency)->Arg(0)->Arg(20)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::audio
