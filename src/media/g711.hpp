#pragma once
// ITU-T G.711 A-law and u-law companding of 16-bit linear samples.
#include <cstdint>
#include <span>

namespace tesk::media::g711 {

std::uint8_t alawEncode(std::int16_t sample);
std::int16_t alawDecode(std::uint8_t code);
std::uint8_t ulawEncode(std::int16_t sample);
std::int16_t ulawDecode(std::uint8_t code);

// Whole buffers; `out` must be as long as `in`.
void alawEncode(std::span<const std::int16_t> in, std::span<std::uint8_t> out);
void alawDecode(std::span<const std::uint8_t> in, std::span<std::int16_t> out);
void ulawEncode(std::span<const std::int16_t> in, std::span<std::uint8_t> out);
void ulawDecode(std::span<const std::uint8_t> in, std::span<std::int16_t> out);

}  // namespace tesk::media::g711
