#pragma once
// Measurements on rendered audio: tone amplitude at a frequency, energy of a stretch.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

namespace tesk::audio::testing {

// Amplitude of the sinusoid at freq in the samples (Goertzel), about A for A*sin(...).
inline double toneAmplitude(std::span<const float> x, double freq, double rate) {
  double coeff = 2 * std::cos(2 * std::numbers::pi * freq / rate);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

inline double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += double{v} * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

inline double peak(std::span<const float> x) {
  double p = 0;
  for (float v : x) p = std::max(p, std::fabs(double{v}));
  return p;
}

}  // namespace tesk::audio::testing
