#pragma once
// Sample layout between the media (interleaved 16-bit little-endian PCM) and the call stream (mono).
#include <cstdint>
#include <span>
#include <vector>

namespace tesk::phone {

// The channels of each sample averaged (truncated toward zero); a trailing partial sample is ignored.
void bytesToMono(std::span<const uint8_t> pcm, int channels, std::vector<int16_t>& out);
// Each sample written into every channel slot of its position.
void monoToFrame(std::span<const int16_t> samples, int channels, std::vector<uint8_t>& out);

}  // namespace tesk::phone
