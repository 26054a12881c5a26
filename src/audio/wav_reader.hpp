#pragma once
// RIFF WAVE reader for custom ringtones: any PCM width of 8, 16, 24 or 32 bits, 32-bit float,
// WAVE_FORMAT_EXTENSIBLE; every frame mixed down to one channel.
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tesk::audio {

struct DecodedAudio {
  std::vector<float> samples;  // mono
  std::int64_t rate = 0;       // samples per second of the source
};

inline constexpr const char* kErrUnsupportedFormat = "formato não suportado (use WAV, MP3 ou OGG)";
inline constexpr const char* kErrWavNoData = "WAV sem dados";
inline constexpr const char* kErrWavNoFmt = "WAV sem cabeçalho fmt";

Result<DecodedAudio> decodeWAV(std::span<const std::uint8_t> bytes);

}  // namespace tesk::audio
