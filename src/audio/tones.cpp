/*
 * Tone sources that fill float buffers. PatternGenerator mixes timed notes, each with an envelope,
 * over a cycle. SampleGenerator plays a stored buffer. For both, Fill returns true once the sound
 * has ended, after zero-filling what remains of the buffer.
 */
#include "audio/tones.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tesk::audio {
namespace {

constexpr double kDefaultGain = 0.35;
constexpr double kRampMs = 10.0;
constexpr double kDecayRate = 5.0;

// A sine that is not a number (phase infinite or NaN) counts as negative.
double square(double phase) { return std::sin(phase) >= 0 ? 1.0 : -1.0; }
// asin(sin) folds the phase into -π/2..π/2, and the scale maps that onto -1..1.
double triangle(double phase) { return std::asin(std::sin(phase)) * 2.0 / std::numbers::pi; }

}  // namespace

// Any name other than square or triangle gives a sine.
double osc(std::string_view wave, double phase) {
  if (wave == "square") return square(phase);
  if (wave == "triangle") return triangle(phase);
  return std::sin(phase);
}

double PatternGenerator::oscillate(WaveKind wave, double phase) {
  switch (wave) {
    case WaveKind::Square: return square(phase);
    case WaveKind::Triangle: return triangle(phase);
    case WaveKind::Sine: break;
  }
  return std::sin(phase);
}

std::vector<Note> repeatNotes(int n, const std::function<Note(int)>& rule) {
  std::vector<Note> notes;
  notes.reserve(std::max(n, 0));
  for (int i = 0; i < n; ++i) notes.push_back(rule(i));
  return notes;
}

PatternGenerator::PatternGenerator(Pattern p, bool loop)
    : p_(std::move(p)), loop_(loop), cycle_(std::int64_t{p_.CycleMs} * kToneRate / 1000) {
  voices_.reserve(p_.Notes.size());
  for (const Note& note : p_.Notes) {
    WaveKind kind = WaveKind::Sine;
    if (note.Wave == "square") kind = WaveKind::Square;
    if (note.Wave == "triangle") kind = WaveKind::Triangle;
    // A Gain of 0 means 0.35. Gain is split across the note's frequencies: three at 0.35 give
    // about 0.117 each, so their sum stays within the gain.
    double gain = note.Gain == 0 ? kDefaultGain : note.Gain;
    double amplitude = note.Freqs.empty() ? 0 : gain / static_cast<double>(note.Freqs.size());
    voices_.push_back({kind, amplitude});
  }
}

double PatternGenerator::sampleAt(std::int64_t n) const {
  // Note timing repeats each cycle, but the phase uses absolute time t, so a looping tone stays
  // continuous.
  std::int64_t pos = cycle_ > 0 ? n % cycle_ : n;
  double ms = static_cast<double>(pos) * 1000.0 / rate_;
  double t = static_cast<double>(n) / rate_;
  double v = 0;
  for (std::size_t k = 0; k < p_.Notes.size(); ++k) {
    const Note& note = p_.Notes[k];
    double at = note.At;
    double end = static_cast<double>(std::int64_t{note.At} + note.Dur);
    if (ms < at || ms >= end) continue;
    double el = ms - at;
    double e;
    if (note.Decay) {
      // Decay falls to e^-5, about 0.0067, at the note's end. A 10 ms attack ramp applies on top:
      // at el 5 ms it halves the envelope.
      e = std::exp(-kDecayRate * el / note.Dur);
      if (el < kRampMs) e *= el / kRampMs;
    } else {
      // Linear 10 ms ramps in and out. For a 15 ms note at el 7.5, both give 0.75.
      e = el < kRampMs ? el / kRampMs : 1.0;
      double remaining = end - ms;
      if (remaining < kRampMs) e = std::min(e, remaining / kRampMs);
    }
    const Voice& voice = voices_[k];
    for (double f : note.Freqs) {
      v += oscillate(voice.wave, 2 * std::numbers::pi * f * t) * voice.amplitude * e;
    }
  }
  return v;
}

bool PatternGenerator::Fill(std::span<float> buffer) {
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    // A one-shot ends after one cycle. With cycle_ 0 it ends on the first sample.
    if (!loop_ && n_ >= cycle_) {
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(i), buffer.end(), 0.0f);
      return true;
    }
    buffer[i] = static_cast<float>(sampleAt(n_));
    ++n_;
  }
  return false;
}

std::unique_ptr<PatternGenerator> NewPatternGenerator(const Pattern& p, bool loop) {
  return std::make_unique<PatternGenerator>(p, loop);
}

SampleGenerator::SampleGenerator(std::shared_ptr<const std::vector<float>> samples, bool loop)
    : samples_(samples ? std::move(samples) : std::make_shared<const std::vector<float>>()),
      loop_(loop) {}

bool SampleGenerator::Fill(std::span<float> buffer) {
  const std::vector<float>& samples = *samples_;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    // An empty buffer ends even when looping, rather than wrapping to nothing.
    if (pos_ >= samples.size()) {
      if (loop_ && !samples.empty()) {
        pos_ = 0;
      } else {
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(i), buffer.end(), 0.0f);
        return true;
      }
    }
    buffer[i] = samples[pos_++];
  }
  return false;
}

}  // namespace tesk::audio
