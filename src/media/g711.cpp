/*
 * Converts 16-bit linear samples to and from G.711 A-law and u-law bytes. Encoding finds the
 * segment of the sample's magnitude and keeps four quantization bits within it. Decoding reads
 * 256-entry tables that are built at compile time from the decode formulas. The span overloads
 * convert only as many elements as the shorter span holds and leave the rest of out untouched.
 */
#include "media/g711.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tesk::media::g711 {
namespace {

constexpr std::uint8_t kSignBit = 0x80;
constexpr std::uint8_t kQuantMask = 0x0F;
constexpr int kSegShift = 4;
constexpr std::uint8_t kSegMask = 0x70;
constexpr int kUlawBias = 0x84;

// Upper bound of each segment, in 13-bit (A-law) and 14-bit (u-law) magnitudes.
constexpr std::array<int, 8> kAlawSegEnd = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr std::array<int, 8> kUlawSegEnd = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// Returns 8 when the magnitude exceeds the last end. Only the A-law path can see that, because
// u-law clamps first.
int segmentOf(int magnitude, const std::array<int, 8>& ends) {
  for (int i = 0; i < 8; ++i) {
    if (magnitude <= ends[static_cast<std::size_t>(i)]) return i;
  }
  return 8;
}

constexpr std::int16_t alawToLinear(std::uint8_t code) {
  int a = code ^ 0x55;
  int t = (a & kQuantMask) << 4;
  int seg = (a & kSegMask) >> kSegShift;
  if (seg == 0) {
    t += 8;
  } else {
    t = (t + 0x108) << (seg - 1);
  }
  // In A-law a set sign bit after the XOR means a positive sample.
  return static_cast<std::int16_t>((a & kSignBit) ? t : -t);
}

constexpr std::int16_t ulawToLinear(std::uint8_t code) {
  int u = ~code & 0xFF;
  int t = (((u & kQuantMask) << 3) + kUlawBias) << ((u & kSegMask) >> kSegShift);
  // u-law bytes are stored inverted, and a set sign bit here means a negative sample.
  return static_cast<std::int16_t>((u & kSignBit) ? (kUlawBias - t) : (t - kUlawBias));
}

// The table is built from the decoder, so alawDecode and alawDecode over spans return exactly what
// alawToLinear computes.
template <std::int16_t (*F)(std::uint8_t)>
constexpr std::array<std::int16_t, 256> makeTable() {
  std::array<std::int16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = F(static_cast<std::uint8_t>(i));
  return t;
}

constexpr auto kAlawTable = makeTable<alawToLinear>();
constexpr auto kUlawTable = makeTable<ulawToLinear>();

}  // namespace

std::uint8_t alawEncode(std::int16_t sample) {
  // One's complement for negative samples, as in the ITU reference coder.
  int pcm = (sample < 0 ? ~sample : sample) >> 3;  // 13-bit magnitude
  std::uint8_t mask = sample < 0 ? 0x55 : 0xD5;
  int seg = segmentOf(pcm, kAlawSegEnd);
  // An overload of segment 8 saturates to the largest magnitude code 0x7F, keeping its sign.
  if (seg >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
  int code = seg << kSegShift;
  // Segments 0 and 1 share one step size, so both shift by 1. For example, sample 100 gives pcm
  // 12, segment 0, code 6, and 6 ^ 0xD5 = 0xD3.
  code |= (seg < 2) ? ((pcm >> 1) & kQuantMask) : ((pcm >> seg) & kQuantMask);
  return static_cast<std::uint8_t>(code ^ mask);
}

std::uint8_t ulawEncode(std::int16_t sample) {
  // One's complement for negative samples, as in the ITU reference coder: -1 is a negative zero.
  int pcm = (sample < 0 ? ~sample : sample) >> 2;  // 14-bit magnitude
  std::uint8_t mask = sample < 0 ? 0x7F : 0xFF;
  // Clamping to 0x1FFF keeps segmentOf below 8. For example, sample 1000 gives 250 + 33 = 283,
  // which is segment 3 with quant bits 1, so code 0x31 becomes 0xCE.
  pcm = std::min(pcm + (kUlawBias >> 2), kUlawSegEnd.back());
  int seg = segmentOf(pcm, kUlawSegEnd);
  int code = (seg << kSegShift) | ((pcm >> (seg + 1)) & kQuantMask);
  return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t alawDecode(std::uint8_t code) { return kAlawTable[code]; }
std::int16_t ulawDecode(std::uint8_t code) { return kUlawTable[code]; }

// The loop stops at the shorter span.
void alawEncode(std::span<const std::int16_t> in, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] = alawEncode(in[i]);
}
void alawDecode(std::span<const std::uint8_t> in, std::span<std::int16_t> out) {
  for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] = kAlawTable[in[i]];
}
void ulawEncode(std::span<const std::int16_t> in, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] = ulawEncode(in[i]);
}
void ulawDecode(std::span<const std::uint8_t> in, std::span<std::int16_t> out) {
  for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] = kUlawTable[in[i]];
}

}  // namespace tesk::media::g711
