/*
 * Checks Resample against worked cases and against pure tones, without relying on any one
 * interpolation scheme beyond what the expected values imply. Output length is expected to be the
 * input length times the target rate over the source rate, truncated. A source rate of zero or
 * below, or equal rates, is expected to pass the input back unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio/resample.hpp"
#include "signal.hpp"

namespace tesk::audio {
namespace {

TEST(Resample, Cases) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::int64_t from, to;
    std::vector<float> want;
  };
  // Doubling {0, 1, 3} reads output i at input position i/2, giving 0, 0.5, 1, 2, 3 and then 3
  // again because the last sample is held. Halving five samples gives 5*1/2 = 2 outputs, and
  // 2*8000/48000 truncates to 0.
  const Case cases[] = {
      {"same rate", {1, 2, 3}, 48000, 48000, {1, 2, 3}},
      {"source rate 0", {1, 2, 3}, 0, 48000, {1, 2, 3}},
      {"negative source rate", {1, 2, 3}, -8000, 48000, {1, 2, 3}},
      {"no samples", {}, 8000, 48000, {}},
      {"doubling interpolates halfway", {0, 1, 3}, 1, 2, {0, 0.5f, 1, 2, 3, 3}},
      {"upsampling holds the last sample", {0, 6, 12}, 8000, 48000,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12, 12, 12, 12, 12}},
      {"halving takes every other sample", {1, 2, 3, 4, 5}, 2, 1, {1, 3}},
      {"too few samples for one output", {1, 2}, 48000, 8000, {}},
  };
  for (const Case& c : cases) {
    auto got = Resample(c.in, c.from, c.to);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-5) << c.name << " at " << i;
  }
}

TEST(Resample, KeepsAToneAtItsFrequency) {
  struct Case {
    std::int64_t from;
    double freq;
  };
  for (Case c : {Case{8000, 440}, Case{44100, 1000}, Case{11025, 697}, Case{96000, 3000}}) {
    std::vector<float> in(static_cast<std::size_t>(c.from / 2));
    for (std::size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * c.freq * static_cast<double>(i) / c.from));
    }
    auto out = Resample(in, c.from, 48000);
    // For example, 22050 samples at 44100 Hz give 22050*48000/44100 = 24000 samples.
    EXPECT_EQ(out.size(), in.size() * 48000 / static_cast<std::size_t>(c.from)) << c.from;
    EXPECT_NEAR(testing::toneAmplitude(out, c.freq, 48000), 0.5, 0.03) << c.from;
    // A tone at 1.5 times the frequency must be nearly absent, so resampling adds no image or
    // distortion of note.
    EXPECT_LT(testing::toneAmplitude(out, c.freq * 1.5, 48000), 0.01) << c.from;
  }
}

}  // namespace
}  // namespace tesk::audio
