// Cost of rendering one 20 ms device period (960 samples at 48000 Hz) of each built-in sound.
// A generator runs on the audio device's real-time thread, so this must stay a small fraction
// of the 20 ms it produces. The "realtime_x" counter says how many periods are rendered in the
// time of one; its inverse is the share of the period spent rendering.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "audio/patterns.hpp"
#include "audio/tones.hpp"

namespace {

using namespace tesk::audio;

constexpr std::size_t kPeriod = kToneRate / 50;
constexpr double kPeriodSeconds = 0.020;

void fillPeriods(benchmark::State& state, Generator& gen) {
  std::vector<float> buffer(kPeriod);
  for (auto _ : state) {
    gen.Fill(buffer);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPeriodSeconds, benchmark::Counter::kIsRate);
}

// Averaged over whole cycles, silent stretches included.
void BM_Ringtone(benchmark::State& state, const std::string& id) {
  auto gen = NewPatternGenerator(ringtonePatterns().at(id), true);
  fillPeriods(state, *gen);
}

// The 20 ms stretch of the cycle with the most oscillator work (note frequencies sounding
// times how long they sound), rendered again and again: the worst period a device meets.
Pattern busiestPeriod(const Pattern& p) {
  constexpr int kPeriodMs = 20;
  int best = 0;
  long bestWork = -1;
  for (int w = 0; w + kPeriodMs <= std::max(p.CycleMs, kPeriodMs); ++w) {
    long work = 0;
    for (const Note& n : p.Notes) {
      int overlap = std::min(n.At + n.Dur, w + kPeriodMs) - std::max(n.At, w);
      if (overlap > 0) work += static_cast<long>(overlap) * static_cast<long>(n.Freqs.size());
    }
    if (work > bestWork) bestWork = work, best = w;
  }
  Pattern window{"", kPeriodMs, p.Notes};
  for (Note& n : window.Notes) n.At -= best;
  return window;
}

void BM_RingtoneBusiestPeriod(benchmark::State& state, const std::string& id) {
  auto gen = NewPatternGenerator(busiestPeriod(ringtonePatterns().at(id)), true);
  fillPeriods(state, *gen);
}

void BM_Samples(benchmark::State& state) {
  SampleGenerator gen(std::make_shared<const std::vector<float>>(std::vector<float>(48000 * 30, 0.1f)), true);
  fillPeriods(state, gen);
}

}  // namespace

#define TONE_BENCHMARKS(id)                                    \
  BENCHMARK_CAPTURE(BM_Ringtone, id, std::string(#id));        \
  BENCHMARK_CAPTURE(BM_RingtoneBusiestPeriod, id, std::string(#id))

TONE_BENCHMARKS(classic);
TONE_BENCHMARKS(europe);
TONE_BENCHMARKS(double);
TONE_BENCHMARKS(digital);
TONE_BENCHMARKS(soft);
TONE_BENCHMARKS(bell);
BENCHMARK(BM_Samples);
