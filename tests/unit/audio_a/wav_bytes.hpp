/*
 * Helpers that assemble WAVE files in memory so tests can feed a reader exact bytes, including
 * malformed ones. Each chunk is built by chunk from an id and a body, and riff wraps the joined
 * chunks in the file header. Bodies come from fmtBody or extensibleBody for the format, and from
 * the pcm and float32 helpers for the samples. All multi-byte fields are written little-endian.
 */
#pragma once
// Builds RIFF WAVE files byte by byte, well-formed or not.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tesk::audio::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  // The low half goes first, so 0x12345678 is written as 78 56 34 12.
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// id, declared size, body (and the pad byte after an odd body).
inline Bytes chunk(const std::string& id, const Bytes& body, std::uint32_t declared) {
  Bytes b;
  put(b, id);
  put32(b, declared);
  b.insert(b.end(), body.begin(), body.end());
  // The pad byte is not counted in the declared size, but it is counted in the RIFF size because
  // riff measures the joined chunks.
  if (body.size() % 2 == 1) b.push_back(0);
  return b;
}
inline Bytes chunk(const std::string& id, const Bytes& body) {
  return chunk(id, body, static_cast<std::uint32_t>(body.size()));
}

inline Bytes riff(const Bytes& chunks) {
  Bytes b;
  put(b, "RIFF");
  // Adds 4 for the "WAVE" id, so riff({}) is 12 bytes with a size field of 4.
  put32(b, static_cast<std::uint32_t>(chunks.size() + 4));
  put(b, "WAVE");
  b.insert(b.end(), chunks.begin(), chunks.end());
  return b;
}

inline Bytes fmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Bytes b;
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  // bits / 8 is integer division, so 12 bits counts as 1 byte and 4 bits as 0 bytes, which makes
  // the byte rate and block align 0. At 44100 Hz, stereo and 16 bits, the byte rate is 176400 and
  // the block align is 4.
  put32(b, rate * channels * (bits / 8));
  put16(b, static_cast<std::uint16_t>(channels * (bits / 8)));
  put16(b, bits);
  return b;
}

// WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes carry the real tag.
inline Bytes extensibleBody(std::uint16_t subTag, std::uint16_t channels, std::uint32_t rate,
                            std::uint16_t bits) {
  Bytes b = fmtBody(0xFFFE, channels, rate, bits);
  put16(b, 22);    // extension size
  put16(b, bits);  // valid bits
  put32(b, 0);     // channel mask
  put16(b, subTag);
  // With these 14 bytes after the sub-tag, the body is 40 bytes: 16 for the base fields plus 24
  // for the extension.
  const std::uint8_t guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  b.insert(b.end(), guidTail, guidTail + 14);
  return b;
}

inline Bytes pcm16(std::initializer_list<int> values) {
  Bytes b;
  // The value is narrowed through int16 so negatives wrap into two's complement, for example
  // -16384 becomes 0xC000.
  for (int v : values) put16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  return b;
}
// Only the low three bytes are kept, so 0xFFFFFF stands for -1 and 0x800000 for the most negative
// value.
inline Bytes pcm24(std::initializer_list<std::uint32_t> values) {
  Bytes b;
  for (std::uint32_t v : values) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v >> 16));
  }
  return b;
}
inline Bytes pcm32(std::initializer_list<std::uint32_t> values) {
  Bytes b;
  for (std::uint32_t v : values) put32(b, v);
  return b;
}
inline Bytes float32(std::initializer_list<float> values) {
  Bytes b;
  for (float f : values) {
    std::uint32_t v;
    // memcpy copies the float's bit pattern, which put32 then writes little-endian.
    std::memcpy(&v, &f, 4);
    put32(b, v);
  }
  return b;
}

}  // namespace tesk::audio::testing
