/*
 * Draws bytes from OpenSSL's RAND_bytes and builds 32-bit values from them.
 */
#include "media/random.hpp"

#include <openssl/rand.h>

#include <random>

namespace tesk::media {

bool randomBytes(std::span<std::uint8_t> out) {
  // An empty span succeeds without calling the generator.
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::uint32_t randomU32() {
  std::uint8_t b[4];
  if (!randomBytes(b)) return std::random_device{}();
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

}  // namespace tesk::media
