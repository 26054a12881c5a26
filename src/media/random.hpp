#pragma once
// Unpredictable numbers from the system's cryptographic generator (SSRC, sequence, keys).
#include <cstdint>
#include <span>

namespace tesk::media {

// false when the generator failed; `out` must then not be used as key material.
[[nodiscard]] bool randomBytes(std::span<std::uint8_t> out);
// For identifiers, not keys: falls back to std::random_device when the generator fails.
std::uint32_t randomU32();

}  // namespace tesk::media
