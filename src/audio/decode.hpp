#pragma once
// Custom ringtone files (MP3, Ogg Vorbis, RIFF WAVE) to mono float samples at a given rate.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tesk::audio {

// Only the start of a file is kept: a ringtone loops long before this.
inline constexpr int kMaxRingtoneSeconds = 30;

// What is read of a file, whatever its length: 30 s of 96 kHz 32-bit stereo WAV fits, and far more
// than 30 s of any MP3 or Ogg stream with its tags and cover pictures.
inline constexpr std::uint64_t kMaxWavRingtoneBytes = 32u << 20;
inline constexpr std::uint64_t kMaxCompressedRingtoneBytes = 32u << 20;

inline constexpr const char* kErrNoAudio = "arquivo sem áudio";
inline constexpr const char* kErrTooLarge = "arquivo grande demais para a memória disponível";

// The decoded file at rate samples per second, mono, at most its first 30 seconds.
Result<std::vector<float>> DecodeFile(const std::string& path, int rate);

// ".ext" of the path's last element in lower case, or empty when it has no dot.
std::string fileExtension(std::string_view path);

}  // namespace tesk::audio
