#pragma once
// RIFF WAVE reader for custom ringtones: any PCM width of 8, 16, 24 or 32 bits, 32-bit float,
// WAVE_FORMAT_EXTENSIBLE; every frame mixed down to one channel.
#include <cstdint>
#include <functional>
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

// The whole file in memory.
Result<DecodedAudio> decodeWAV(std::span<const std::uint8_t> bytes);

// A file read by offset, so that only the chunk headers and the samples kept are read.
struct WavSource {
  std::uint64_t size = 0;
  // Fills `into` from `offset`; only called within size.
  std::function<Error(std::uint64_t offset, std::span<std::uint8_t> into)> readAt;
};

// Reads and converts only the frames of the data chunk's first maxSeconds (all of them for a rate of
// 0) and no more than maxDataBytes of it.
Result<DecodedAudio> decodeWAV(const WavSource& src, int maxSeconds, std::uint64_t maxDataBytes);

}  // namespace tesk::audio
