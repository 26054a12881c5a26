// Cost of rendering one 20 ms device period (960 samples at 48000 Hz) of each built-in sound.
// A generator runs on the audio device's real-time thread, so this must stay a small fraction
// of the 20 ms it produces. The "realtime_x" counter says how many periods are rendered in the
// time of one; its inverse is the share of the period spent rendering.
#include <benchmark/benchmark.h>

#include <limits>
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

// Upper bound for any single period: every note of the pattern sounding at once, always.
void BM_RingtoneAllNotesAtOnce(benchmark::State& state, const std::string& id) {
  Pattern dense = ringtonePatterns().at(id);
  dense.CycleMs = 0;
  for (Note& n : dense.Notes) {
    n.At = 0;
    n.Dur = std::numeric_limits<int>::max();
  }
  auto gen = NewPatternGenerator(dense, true);
  fillPeriods(state, *gen);
}

void BM_Samples(benchmark::State& state) {
  SampleGenerator gen(std::make_shared<const std::vector<float>>(std::vector<float>(48000 * 30, 0.1f)), true);
  fillPeriods(state, gen);
}

}  // namespace

#define TONE_BENCHMARKS(id)                                    \
  BENCHMARK_CAPTURE(BM_Ringtone, id, std::string(#id));        \
  BENCHMARK_CAPTURE(BM_RingtoneAllNotesAtOnce, id, std::string(#id))

TONE_BENCHMARKS(classic);
TONE_BENCHMARKS(europe);
TONE_BENCHMARKS(double);
TONE_BENCHMARKS(digital);
TONE_BENCHMARKS(soft);
TONE_BENCHMARKS(bell);
BENCHMARK(BM_Samples);
