// The shell reads the settings afresh for every decision, so Get and the codec sit on common paths.
#include <benchmark/benchmark.h>

#include "config/json.hpp"
#include "config/patch.hpp"
#include "config/settings.hpp"
#include "config/store.hpp"

namespace {

using namespace tesk::config;

void BM_StoreGet(benchmark::State& state) {
  auto store = Open("/nonexistent-tesk-bench/settings.json");  // never saved: only reads here
  for (auto _ : state) benchmark::DoNotOptimize(store->Get());
}
BENCHMARK(BM_StoreGet);

void BM_ToJSON(benchmark::State& state) {
  Settings s = Defaults();
  for (auto _ : state) benchmark::DoNotOptimize(ToJSON(s));
}
BENCHMARK(BM_ToJSON);

void BM_FromJSON(benchmark::State& state) {
  std::string text = ToJSON(Defaults());
  for (auto _ : state) benchmark::DoNotOptimize(FromJSON(text));
}
BENCHMARK(BM_FromJSON);

void BM_ApplyPatch(benchmark::State& state) {
  Settings s = Defaults();
  for (auto _ : state) benchmark::DoNotOptimize(applyPatch(s, R"({"audio": {"micGain": 50}})"));
}
BENCHMARK(BM_ApplyPatch);

}  // namespace
