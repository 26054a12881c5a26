#pragma once
// Tone synthesis: patterns of timed notes rendered at 48000 Hz, mono, 32-bit float.
// Samples are nominally within [-1, 1] and never clamped here; the player scales them.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::audio {

inline constexpr int kToneRate = 48000;

// A sample source pulled by one player. Fill runs on the device's real-time thread:
// implementations allocate nothing and wait for nothing there.
class Generator {
 public:
  virtual ~Generator() = default;
  // Fills the whole buffer; true once the generator has finished, in which case every
  // sample after the last one produced is 0.
  virtual bool Fill(std::span<float> buffer) = 0;
};

struct Note {
  int At = 0;                  // start, ms from the start of the cycle
  int Dur = 0;                 // length, ms
  std::vector<double> Freqs;   // Hz, summed
  std::string Wave;            // "square", "triangle", anything else is a sine
  double Gain = 0;             // peak of the whole note; 0 means 0.35
  bool Decay = false;          // exponential decay instead of a flat note with a release
};

struct Pattern {
  std::string Label;
  int CycleMs = 0;
  std::vector<Note> Notes;
};

// One oscillator sample at the given phase (radians).
double osc(std::string_view wave, double phase);

// n notes, the i-th made by rule(i).
std::vector<Note> repeatNotes(int n, const std::function<Note(int)>& rule);

class PatternGenerator final : public Generator {
 public:
  PatternGenerator(Pattern p, bool loop);
  bool Fill(std::span<float> buffer) override;

  const Pattern& pattern() const { return p_; }
  bool looping() const { return loop_; }
  std::int64_t cycle() const { return cycle_; }

 private:
  enum class WaveKind : std::uint8_t { Sine, Square, Triangle };
  // Per-note values that do not change while rendering, worked out once so that
  // Fill compares no texts.
  struct Voice {
    WaveKind wave;
    double amplitude;  // gain per frequency
  };
  static double oscillate(WaveKind wave, double phase);
  double sampleAt(std::int64_t n) const;

  Pattern p_;
  std::vector<Voice> voices_;  // parallel to p_.Notes
  double rate_ = kToneRate;
  bool loop_;
  std::int64_t n_ = 0;
  std::int64_t cycle_;
};

std::unique_ptr<PatternGenerator> NewPatternGenerator(const Pattern& p, bool loop);

// Plays decoded audio (48000 Hz mono); several generators may share one sample list.
class SampleGenerator final : public Generator {
 public:
  SampleGenerator(std::shared_ptr<const std::vector<float>> samples, bool loop);
  bool Fill(std::span<float> buffer) override;

 private:
  std::shared_ptr<const std::vector<float>> samples_;
  bool loop_;
  std::size_t pos_ = 0;  // next sample
};

}  // namespace tesk::audio
