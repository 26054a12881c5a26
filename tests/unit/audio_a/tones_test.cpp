/*
 * Tests the tone side of the audio code: the osc wave shapes, the built-in ringtone table, the
 * DTMF keypad table, PatternGenerator and SampleGenerator. Most tests render a pattern through a
 * generator, then cut windows out of it by milliseconds with at and slice. They then measure those
 * windows with the Goertzel amplitude, RMS and peak helpers. Expected levels come from the gain
 * rules the generator tests pin down: a gain of 0 gives 0.35, split evenly among a note's
 * frequencies, with a 10 ms linear ramp in and out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "audio/patterns.hpp"
#include "audio/tones.hpp"
#include "alloc_counter.hpp"
#include "signal.hpp"

namespace tesk::audio {
namespace {

using testing::peak;
using testing::rms;
using testing::toneAmplitude;

constexpr double kRate = kToneRate;

// One Fill call covers the whole length, so any looping happens inside the generator and not
// across buffers.
std::vector<float> render(const Pattern& p, bool loop, std::size_t samples) {
  PatternGenerator gen(p, loop);
  std::vector<float> out(samples);
  gen.Fill(out);
  return out;
}

// Truncates toward zero, so a fractional millisecond maps to the sample at or before it.
std::size_t at(double ms) { return static_cast<std::size_t>(ms * kRate / 1000); }

// The length is at(to) minus at(from), not at(to - from), so consecutive slices tile the buffer
// with no gap or overlap.
std::span<const float> slice(const std::vector<float>& v, double fromMs, double toMs) {
  return std::span<const float>(v).subspan(at(fromMs), at(toMs) - at(fromMs));
}

// --- Oscillator -------------------------------------------------------------------

TEST(Osc, WaveShapes) {
  struct Case {
    const char* wave;
    double phase;
    double want;
  };
  // Phases are in radians. The triangle rises linearly from -1 at -pi/2 to 1 at pi/2, so pi/6 lies
  // two thirds of the way up and gives 1/3. A NaN phase compares false against zero, so the square
  // gives -1.
  const Case cases[] = {
      {"", std::numbers::pi / 2, 1.0},
      {"sine", std::numbers::pi / 6, 0.5},
      {"Square", std::numbers::pi / 6, 0.5},  // names are exact: anything else is a sine
      {"square", 0.0, 1.0},                   // sine exactly 0 counts as positive
      {"square", 0.1, 1.0},
      {"square", std::numbers::pi + 0.1, -1.0},
      {"square", std::numeric_limits<double>::quiet_NaN(), -1.0},
      {"triangle", std::numbers::pi / 2, 1.0},
      {"triangle", std::numbers::pi / 6, 1.0 / 3},
      {"triangle", std::numbers::pi * 5 / 6, 1.0 / 3},
      {"triangle", -std::numbers::pi / 2, -1.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(osc(c.wave, c.phase), c.want, 1e-12) << c.wave << " at " << c.phase;
  }
}

// --- Built-in ringtones ----------------------------------------------------------

struct Interval {
  double from, to;  // ms
};

struct RingtoneCase {
  const char* id;
  const char* label;
  int cycleMs;
  std::vector<Interval> sounding;  // where the cycle is not silent
  std::vector<double> freqs;       // sounded in the first note
  Interval steady;                 // a stretch of the first note past its attack
  double partialAmplitude;         // expected amplitude of each frequency there
};

// Makes n intervals of the given length, spaced from the start of one to the next. For example,
// strikes(6, 0, 110, 80) gives [0, 80], [110, 190] and so on up to [550, 630].
std::vector<Interval> strikes(int n, double first, double spacing, double length) {
  std::vector<Interval> out;
  for (int i = 0; i < n; ++i) out.push_back({first + spacing * i, first + spacing * i + length});
  return out;
}

std::vector<RingtoneCase> ringtoneCases() {
  // The bell rings two bursts of ten 35 ms strikes, 50 ms apart. The first burst ends at 485 ms
  // and the second starts at 900 ms.
  std::vector<Interval> bell = strikes(10, 0, 50, 35);
  std::vector<Interval> second = strikes(10, 900, 50, 35);
  bell.insert(bell.end(), second.begin(), second.end());
  // Amplitudes of the fundamental of a unit square wave (4/pi) and a unit triangle wave (8/pi
  // squared), from their Fourier series. They scale the expected level of notes that are not
  // sines.
  constexpr double squareFundamental = 4 / std::numbers::pi;
  constexpr double triangleFundamental = 8 / (std::numbers::pi * std::numbers::pi);
  // With two frequencies the 0.35 gain splits to 0.175 each. The digital blip at gain 0.25 is a
  // square, so its fundamental is about 0.25*1.273 = 0.318.
  return {
      {"classic", "Clássico", 6000, {{0, 2000}}, {440, 480}, {100, 1100}, 0.175},
      {"europe", "Europeu / Brasil", 5000, {{0, 1000}}, {425}, {100, 900}, 0.35},
      {"double", "Toque duplo", 3000, {{0, 400}, {600, 1000}}, {400, 450}, {20, 380}, 0.175},
      {"digital", "Digital", 2200, strikes(6, 0, 110, 80), {1180}, {10, 70},
       0.25 * squareFundamental},
      // Decaying chime: measured over its first tens of ms, so the level is a lower bound.
      {"soft", "Suave (carrilhão)", 3200, {{0, 1640}}, {1046.5}, {10, 50}, 0.35 * 0.8},
      {"bell", "Campainha antiga", 4000, bell, {1000, 1500}, {10, 25}, 0.25 * triangleFundamental},
  };
}

// True when the window lies wholly within one interval.
bool inside(const std::vector<Interval>& intervals, double from, double to) {
  return std::any_of(intervals.begin(), intervals.end(),
                     [&](const Interval& i) { return from >= i.from && to <= i.to; });
}
// True when the window shares any time with an interval. The strict comparisons mean a window that
// only touches an interval's edge does not count.
bool overlaps(const std::vector<Interval>& intervals, double from, double to) {
  return std::any_of(intervals.begin(), intervals.end(),
                     [&](const Interval& i) { return from < i.to && to > i.from; });
}

// Six built-in ringtones plus "custom" make seven entries.
TEST(Ringtones, LabelsAndCycles) {
  for (const RingtoneCase& c : ringtoneCases()) {
    auto it = ringtonePatterns().find(c.id);
    ASSERT_NE(it, ringtonePatterns().end()) << c.id;
    EXPECT_EQ(it->second.Label, c.label);
    EXPECT_EQ(it->second.CycleMs, c.cycleMs) << c.id;
  }
  const Pattern& custom = ringtonePatterns().at("custom");
  EXPECT_EQ(custom.Label, "Arquivo personalizado…");
  EXPECT_TRUE(custom.Notes.empty());
  EXPECT_EQ(ringtonePatterns().size(), 7u);
}

// Energy in 1 ms steps over two looped cycles: sound only where the cadence says.
TEST(Ringtones, CadenceRepeatsEveryCycle) {
  for (const RingtoneCase& c : ringtoneCases()) {
    SCOPED_TRACE(c.id);
    // Renders two cycles with looping on, so the second cycle checks that the cadence restarts.
    auto out = render(ringtonePatterns().at(c.id), true, at(2.0 * c.cycleMs));
    for (int cycle = 0; cycle < 2; ++cycle) {
      for (int ms = 0; ms < c.cycleMs; ++ms) {
        auto window = slice(out, cycle * c.cycleMs + ms, cycle * c.cycleMs + ms + 1);
        // Windows that share no time with a sounding interval must be exactly zero. Windows that
        // only straddle an edge are not checked either way. Millisecond 0 is skipped because the
        // attack starts from a zero sample.
        if (!overlaps(c.sounding, ms, ms + 1)) {
          ASSERT_EQ(peak(window), 0.0) << "sound at " << ms << " ms, cycle " << cycle;
        } else if (inside(c.sounding, ms, ms + 1) && ms >= 1) {
          ASSERT_GT(rms(window), 1e-4) << "silence at " << ms << " ms, cycle " << cycle;
        }
      }
    }
  }
}

TEST(Ringtones, FrequenciesAndLevels) {
  for (const RingtoneCase& c : ringtoneCases()) {
    SCOPED_TRACE(c.id);
    // Renders one cycle without looping, measured over a stretch past the attack where the level
    // is steady.
    auto out = render(ringtonePatterns().at(c.id), false, at(c.cycleMs));
    auto steady = slice(out, c.steady.from, c.steady.to);
    for (double f : c.freqs) {
      // The bounds run from 0.9 to 1.25 times the expected partial, leaving room for the
      // measurement window and for the soft chime's decay.
      EXPECT_GT(toneAmplitude(steady, f, kRate), c.partialAmplitude * 0.9) << f << " Hz";
      EXPECT_LT(toneAmplitude(steady, f, kRate), c.partialAmplitude * 1.25) << f << " Hz";
      // Nothing at a neighbouring frequency that no note sounds.
      EXPECT_LT(toneAmplitude(steady, f * 0.5, kRate), c.partialAmplitude * 0.25) << f << " Hz";
    }
  }
}

TEST(Ringtones, PeaksStayWithinTheirGain) {
  struct Case {
    const char* id;
    double gain;     // no sample above it (three decaying chimes may overlap)
    double reached;  // some sample at least this loud
  };
  // The soft chime's ceiling is three times its gain because its decaying notes overlap. The
  // bell's two frequencies, at 0.25 each, reach at most 0.5 together.
  const Case cases[] = {{"classic", 0.35, 0.33}, {"europe", 0.35, 0.34}, {"double", 0.35, 0.33},
                        {"digital", 0.25, 0.25}, {"soft", 0.35 * 3, 0.3},  {"bell", 0.5, 0.4}};
  for (const Case& c : cases) {
    auto out = render(ringtonePatterns().at(c.id), false, at(ringtonePatterns().at(c.id).CycleMs));
    EXPECT_LE(peak(out), c.gain + 1e-6) << c.id;
    EXPECT_GE(peak(out), c.reached - 1e-6) << c.id;
  }
}

TEST(Ringtones, DigitalAlternatesItsTwoPitches) {
  auto out = render(ringtonePatterns().at("digital"), false, at(2200));
  for (int i = 0; i < 6; ++i) {
    // Each blip is measured from 10 to 70 ms past its start, clear of the ramps at both ends.
    // Blips alternate 1180 and 1480 Hz, and the expected pitch must be at least five times
    // stronger than the other.
    auto blip = slice(out, 110 * i + 10, 110 * i + 70);
    double want = i % 2 == 0 ? 1180 : 1480, other = i % 2 == 0 ? 1480 : 1180;
    EXPECT_GT(toneAmplitude(blip, want, kRate), 5 * toneAmplitude(blip, other, kRate)) << i;
  }
}

TEST(Ringtones, SoftChimeEntersNoteByNoteAndDecays) {
  auto out = render(ringtonePatterns().at("soft"), false, at(3200));
  struct Case {
    double ms;
    double freq;
  };
  // Each later chime note must be absent in the 20 ms before its entry and present in the 20 ms
  // after it.
  for (Case c : {Case{230, 1318.5}, Case{450, 1568}}) {
    auto before = slice(out, c.ms - 30, c.ms - 10);
    auto after = slice(out, c.ms + 10, c.ms + 30);
    EXPECT_LT(toneAmplitude(before, c.freq, kRate), 0.02) << c.freq;
    EXPECT_GT(toneAmplitude(after, c.freq, kRate), 0.2) << c.freq;
  }
  // Exponential decay: the last note loses most of its level by the end of its 1200 ms.
  EXPECT_LT(rms(slice(out, 1500, 1600)), rms(slice(out, 500, 600)) * 0.1);
}

TEST(Dtmf, KeypadFrequencies) {
  const char* keypad[] = {"123A", "456B", "789C", "*0#D"};
  const double rows[] = {697, 770, 852, 941};
  const double cols[] = {1209, 1336, 1477, 1633};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      auto it = dtmfFreqs().find(keypad[r][c]);
      ASSERT_NE(it, dtmfFreqs().end()) << keypad[r][c];
      // Each key maps to its row frequency first and its column frequency second.
      EXPECT_EQ(it->second, DtmfPair(rows[r], cols[c])) << keypad[r][c];
    }
  }
  // Lookup is exact, so lowercase letters and other characters have no entry.
  for (char key : {'a', 'b', 'c', 'd', 'E', ' ', '\0', '+'}) EXPECT_FALSE(dtmfFreqs().contains(key)) << key;
}

// --- Pattern generator --------------------------------------------------------------

Pattern oneNote(int cycleMs, Note note) { return Pattern{"", cycleMs, {std::move(note)}}; }

TEST(PatternGenerator, FlatEnvelopeRampsInAndOut) {
  // A 1 Hz square stays at +1 for the first half second, so the samples are the envelope.
  auto out = render(oneNote(300, {0, 300, {1}, "square", 0.5, false}), false, at(300));
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[at(5)], 0.25, 1e-6);
  EXPECT_NEAR(out[at(10)], 0.5, 1e-6);
  EXPECT_NEAR(out[at(150)], 0.5, 1e-6);
  EXPECT_NEAR(out[at(295)], 0.25, 1e-6);
  // The last sample is one sample period before the end of the 10 ms release, so its level is the
  // gain times that period in ms over 10.
  EXPECT_NEAR(out.back(), 0.5 * (1000.0 / kRate) / 10, 1e-6);
  for (std::size_t i = 1; i < at(10); ++i) ASSERT_GT(out[i], out[i - 1]) << i;
  for (std::size_t i = at(290) + 1; i < out.size(); ++i) ASSERT_LT(out[i], out[i - 1]) << i;
}

TEST(PatternGenerator, DecayEnvelopeFallsToAboutSevenThousandths) {
  // With decay on, the level is gain times exp(-5t/T) over the note length T. At 500 ms of a 1000
  // ms note that is exp(-2.5), and at the end exp(-5), about 0.0067. At 5 ms the half-done attack
  // multiplies this, so 0.5*exp(-0.025).
  auto out = render(oneNote(1000, {0, 1000, {0.25}, "square", 1.0, true}), false, at(1000));
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[at(5)], 0.5 * std::exp(-5 * 5.0 / 1000), 1e-6);  // attack times decay
  EXPECT_NEAR(out[at(500)], std::exp(-2.5), 1e-6);
  EXPECT_NEAR(out.back(), std::exp(-5.0), 1e-4);  // no release ramp
}

TEST(PatternGenerator, GainIsSharedAmongFrequencies) {
  struct Case {
    std::vector<double> freqs;
    double gain, perFreq;
  };
  // A gain of 0 stands for 0.35 and is divided among the frequencies. For example, 0.3 over three
  // frequencies gives 0.1 each, and 0.15 over two gives 0.075.
  for (const Case& c : {Case{{600}, 0, 0.35}, Case{{600, 900}, 0, 0.175},
                        Case{{600, 900, 1200}, 0.3, 0.1}, Case{{600, 900}, 0.15, 0.075}}) {
    auto out = render(oneNote(200, {0, 200, c.freqs, "", c.gain, false}), false, at(200));
    for (double f : c.freqs) {
      EXPECT_NEAR(toneAmplitude(slice(out, 50, 150), f, kRate), c.perFreq, 0.002) << f;
    }
  }
}

TEST(PatternGenerator, PhaseFollowsTimeSinceCreation) {
  // The note restarts every 25 ms but its oscillator keeps running.
  const double f = 130;
  PatternGenerator gen(oneNote(25, {0, 25, {f}, "", 0.2, false}), true);
  std::vector<float> out(at(100));
  gen.Fill(out);
  // These points fall 12 to 13 ms into each 25 ms cycle, past the 10 ms attack and before the
  // release. The expected value uses n, the sample count since creation, not the time since the
  // note restarted.
  for (std::size_t n : {at(12), at(37), at(62.5), at(88)}) {
    double want = 0.2 * std::sin(2 * std::numbers::pi * f * static_cast<double>(n) / kRate);
    EXPECT_NEAR(out[n], want, 1e-6) << n;
  }
}

TEST(PatternGenerator, NotesAreCutAtTheCycleEndAndEmptyNotesAreSilent) {
  // The first note runs from 50 to 200 ms but the cycle is 100 ms long, so it is cut at 100 ms.
  // The second note has no frequencies.
  Pattern p{"", 100, {{50, 200, {500}, "", 0, false}, {0, 100, {}, "", 0, false}}};
  auto out = render(p, true, at(200));
  EXPECT_EQ(peak(slice(out, 0, 50)), 0.0);     // no spill-over into the next cycle
  EXPECT_EQ(peak(slice(out, 100, 150)), 0.0);
  EXPECT_GT(rms(slice(out, 60, 100)), 0.1);
  // The cut is abrupt: the last sample of the cycle is at full level, not ramped.
  EXPECT_NEAR(peak(slice(out, 99, 100)), 0.35, 0.01);
}

TEST(PatternGenerator, OverlappingNotesAreSummed) {
  Pattern p{"", 100, {{0, 100, {1}, "square", 0.2, false}, {0, 100, {1}, "square", 0.3, false}}};
  auto out = render(p, false, at(100));
  // At 50 ms both squares are at +1 on a flat envelope, so 0.2 + 0.3 = 0.5.
  EXPECT_NEAR(out[at(50)], 0.5, 1e-6);
}

TEST(PatternGenerator, FinishingAndLooping) {
  struct Case {
    int cycleMs;
    bool loop;
    std::size_t buffer;
    std::vector<bool> finished;  // per call
    std::size_t soundSamples;    // samples produced before the zeros
  };
  // A 10 ms cycle is 480 samples here. A cycle of zero or below finishes at once. A non-looping
  // end that lands exactly on a buffer boundary is reported only by the next call. Looping never
  // reports finished.
  const Case cases[] = {
      {0, false, 480, {true, true}, 0},
      {-5, false, 480, {true}, 0},
      {10, false, 300, {false, true, true}, 480},  // the end falls inside the second buffer
      {10, false, 480, {false, true}, 480},        // exactly one buffer, finished at the next call
      {10, true, 480, {false, false, false}, 1440},
  };
  for (const Case& c : cases) {
    PatternGenerator gen(oneNote(c.cycleMs, {0, 1000, {1}, "square", 1, false}), c.loop);
    std::vector<float> all;
    for (std::size_t call = 0; call < c.finished.size(); ++call) {
      // Pre-filling with 7 shows any sample that Fill leaves unwritten instead of zeroing.
      std::vector<float> buf(c.buffer, 7.0f);
      EXPECT_EQ(gen.Fill(buf), c.finished[call]) << c.cycleMs << " call " << call;
      all.insert(all.end(), buf.begin(), buf.end());
    }
    for (std::size_t i = c.soundSamples; i < all.size(); ++i) {
      ASSERT_EQ(all[i], 0.0f) << c.cycleMs << " at " << i;
    }
    // The note is longer than the cycle, so the last sounding sample is cut off by the cycle end
    // while the square is still positive, not ramped to zero.
    if (c.soundSamples > 1) {
      EXPECT_GT(all[c.soundSamples - 1], 0.0f) << c.cycleMs;
    }
  }
}

TEST(PatternGenerator, CycleIsTruncatedToWholeSamples) {
  // Cycle length in samples is truncated: 6000 ms gives 288000 samples and 1 ms gives 48.
  EXPECT_EQ(NewPatternGenerator(oneNote(6000, {}), false)->cycle(), 288000);
  EXPECT_EQ(NewPatternGenerator(oneNote(0, {}), true)->cycle(), 0);
  EXPECT_EQ(NewPatternGenerator(Pattern{"", 1, {}}, false)->cycle(), 48);
}

TEST(PatternGenerator, NoCycleMeansNotesOnAbsoluteTime) {
  // A looping pattern without a cycle length plays its notes once and then stays silent.
  auto out = render(oneNote(0, {10, 20, {1}, "square", 0.4, false}), true, at(60));
  EXPECT_EQ(peak(slice(out, 0, 10)), 0.0);
  EXPECT_NEAR(out[at(20)], 0.4, 1e-6);
  EXPECT_EQ(peak(slice(out, 30, 60)), 0.0);
}

TEST(PatternGenerator, FillAllocatesNothing) {
  std::vector<std::unique_ptr<Generator>> gens;
  // Every generator is built before the counter exists, so only allocations inside Fill on this
  // thread are counted. The loop runs ten rounds of 960 samples through every built-in ringtone
  // and a looping SampleGenerator.
  for (const auto& [id, pattern] : ringtonePatterns()) gens.push_back(NewPatternGenerator(pattern, true));
  gens.push_back(std::make_unique<SampleGenerator>(
      std::make_shared<const std::vector<float>>(std::vector<float>(100, 0.5f)), true));
  std::vector<float> buf(960);
  testing::AllocationCounter counter;
  for (int period = 0; period < 10; ++period) {
    for (auto& g : gens) g->Fill(buf);
  }
  EXPECT_EQ(counter.count(), 0);
}

// --- Sample generator ----------------------------------------------------------------

TEST(SampleGenerator, PlaysLoopsAndFinishes) {
  struct Case {
    std::vector<float> samples;
    bool loop;
    std::size_t buffer;
    std::vector<float> want;
    bool finished;
  };
  // Empty samples finish at once even when looping, with the buffer zeroed. A non-looping buffer
  // that exactly fits the samples returns false, and the finish is reported on the next call.
  const Case cases[] = {
      {{}, false, 3, {0, 0, 0}, true},
      {{}, true, 3, {0, 0, 0}, true},
      {{1, 2, 3}, true, 8, {1, 2, 3, 1, 2, 3, 1, 2}, false},
      {{1, 2, 3}, false, 5, {1, 2, 3, 0, 0}, true},
      {{1, 2, 3}, false, 3, {1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    SampleGenerator gen(std::make_shared<const std::vector<float>>(c.samples), c.loop);
    std::vector<float> buf(c.buffer, 9.0f);
    EXPECT_EQ(gen.Fill(buf), c.finished);
    EXPECT_EQ(buf, c.want);
  }
}

TEST(SampleGenerator, LoopContinuesAcrossBuffersAndEndStaysFinished) {
  auto samples = std::make_shared<const std::vector<float>>(std::vector<float>{1, 2, 3});
  SampleGenerator looping(samples, true);
  std::vector<float> a(2), b(2);
  looping.Fill(a);
  looping.Fill(b);
  // The loop position carries over between calls: a gets 1, 2, so b continues with 3 and wraps to
  // 1.
  EXPECT_EQ(b, (std::vector<float>{3, 1}));

  SampleGenerator once(samples, false);
  std::vector<float> c(3), d(2, 9.0f);
  EXPECT_FALSE(once.Fill(c));
  // After the end, each later call zeroes the whole buffer and keeps returning true.
  EXPECT_TRUE(once.Fill(d));
  EXPECT_EQ(d, (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace tesk::audio
