#pragma once
// The compressed formats a custom ringtone may use, mixed down to mono. Each stops after
// maxSeconds of audio at the stream's own rate: nothing later would be kept.
#include <cstdint>
#include <span>

#include "audio/wav_reader.hpp"
#include "base/error.hpp"

namespace tesk::audio {

// Interleaved 16-bit stereo frames (left, right) to mono.
float pcm16ToMono(std::int16_t left, std::int16_t right);

Result<DecodedAudio> decodeMP3(std::span<const std::uint8_t> bytes, int maxSeconds);
Result<DecodedAudio> decodeOggVorbis(std::span<const std::uint8_t> bytes, int maxSeconds);

}  // namespace tesk::audio
