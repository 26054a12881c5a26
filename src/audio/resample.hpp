#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace tesk::audio {

// Rate conversion by linear interpolation between neighbouring samples; the output holds
// size × to / from samples (truncated). Same rate, a rate of 0 or less, or no samples:
// the input unchanged.
std::vector<float> Resample(std::span<const float> samples, std::int64_t from, std::int64_t to);

}  // namespace tesk::audio
