// When the jitter queue may splice: by the lowest level over a window of 100 ms while packets come
// steadily, over two seconds of arrivals while they come in bursts, and never counting a stall that ran
// the queue dry as an arrival cycle.
#include "audio/jitter_drain.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tesk::audio {
namespace {

constexpr std::size_t kFrame = 160;  // 20 ms at 8000 Hz, also the device period here
constexpr std::size_t kTarget = 480;

struct Step {
  int periods;
  int arriveEvery;  // 0: nothing comes
  std::size_t level;
  JitterDrain::Period what = JitterDrain::Period::Played;
};

struct Outcome {
  std::vector<int> splicedAt;  // period numbers
  std::size_t longestGap = 0;
};

Outcome run(const std::vector<Step>& steps) {
  JitterDrain drain(kTarget, kFrame, 8000);
  Outcome o;
  int period = 0;
  for (const auto& s : steps) {
    for (int i = 0; i < s.periods; ++i, ++period) {
      if (s.arriveEvery > 0 && i % s.arriveEvery == 0) drain.arrived();
      if (drain.period(s.level, kFrame, s.what)) {
        o.splicedAt.push_back(period);
        drain.tookOut(kFrame);
      }
    }
  }
  o.longestGap = drain.longestGap();
  return o;
}

TEST(JitterDrain, JudgesOverTheArrivalCycle) {
  const auto dry = JitterDrain::Period::RanDry;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t splices;
    int firstSplice;  // period of the first splice, -1 for none
    std::size_t longestGap;
  } cases[] = {
      {"steady and high: a splice every fifth period", {{50, 1, 2000}}, 10, 4, kFrame},
      {"steady at a frame above the target: nothing", {{50, 1, kTarget + kFrame}}, 0, -1, kFrame},
      {"bursts every 200 ms: nothing before two seconds of them, then a splice per burst",
       {{200, 10, 3000}}, 10, 100, 10 * kFrame},
      {"a stall that ran the queue dry is no arrival cycle: after it the window is 100 ms again",
       {{50, 1, 500}, {1, 0, 0, dry}, {49, 0, 0, JitterDrain::Period::Waiting}, {10, 1, 3000}}, 2, 104, kFrame},
      {"a gap that the queue bridged is kept in mind for two to four seconds",
       {{1, 1, kTarget}, {10, 10, kTarget}, {150, 1, kTarget}}, 0, -1, 10 * kFrame},
      {"and then forgotten", {{1, 1, kTarget}, {10, 10, kTarget}, {250, 1, kTarget}}, 0, -1, kFrame},
  };
  for (const auto& c : cases) {
    auto o = run(c.steps);
    EXPECT_EQ(o.splicedAt.size(), c.splices) << c.name;
    EXPECT_EQ(o.splicedAt.empty() ? -1 : o.splicedAt.front(), c.firstSplice) << c.name;
    EXPECT_EQ(o.longestGap, c.longestGap) << c.name;
  }
}

}  // namespace
}  // namespace tesk::audio
