#pragma once
// Test tones: a sine block to send, and how much of a received block's energy lies at one frequency.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tesk::sip::testing {

// Samples from..from+n of a sine at hz, amplitude 8000.
inline std::vector<std::int16_t> sineBlock(double hz, std::size_t from, std::size_t n, double rate = 8000) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * hz * double(from + i) / rate));
  }
  return out;
}

// The share of a block's energy at one frequency (near 1 for a pure tone there).
inline double toneShare(const std::vector<std::int16_t>& x, double hz, double rate = 8000) {
  if (x.empty()) return 0;
  double w = 2 * std::numbers::pi * hz / rate, coeff = 2 * std::cos(w), s1 = 0, s2 = 0, energy = 0;
  for (auto v : x) {
    double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += double(v) * v;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return energy > 0 ? 2 * power / (x.size() * energy) : 0;
}

}  // namespace tesk::sip::testing
