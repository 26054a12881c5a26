#include "audio/resample.hpp"

#include <algorithm>

namespace tesk::audio {

std::vector<float> Resample(std::span<const float> samples, std::int64_t from, std::int64_t to) {
  if (to == from || from <= 0 || samples.empty()) return {samples.begin(), samples.end()};
  std::int64_t n = static_cast<std::int64_t>(samples.size()) * to / from;
  if (n <= 0) return {};
  double ratio = static_cast<double>(from) / static_cast<double>(to);
  std::size_t last = samples.size() - 1;
  std::vector<float> out(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    double p = static_cast<double>(i) * ratio;
    // Rounding may put p a hair past the last sample; it is the last sample then.
    std::size_t k = std::min(static_cast<std::size_t>(p), last);
    float f = static_cast<float>(p - static_cast<double>(k));
    float a = samples[k];
    float b = k == last ? a : samples[k + 1];
    out[static_cast<std::size_t>(i)] = a + (b - a) * f;
  }
  return out;
}

}  // namespace tesk::audio
