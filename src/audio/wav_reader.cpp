#include "audio/wav_reader.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace tesk::audio {
namespace {

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
bool idIs(const std::uint8_t* p, std::string_view id) { return std::memcmp(p, id.data(), 4) == 0; }

Error unsupportedBits(unsigned bits) {
  return fail("WAV de " + std::to_string(bits) + " bits não suportado");
}

constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

struct Format {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};

// One sample value scaled to [-1, 1), or nothing for a width this reader does not know.
bool readValue(const std::uint8_t* p, const Format& fmt, double& out) {
  switch (fmt.bits) {
    case 8:
      out = (static_cast<int>(p[0]) - 128) / 128.0;
      return true;
    case 16:
      out = static_cast<std::int16_t>(u16(p)) / 32768.0;
      return true;
    case 24: {
      std::int32_t v = static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16);
      if (v & 0x800000) v -= 0x1000000;
      out = v / 8388608.0;
      return true;
    }
    case 32:
      if (fmt.tag == kTagFloat) {
        float f;
        std::uint32_t bits = u32(p);
        std::memcpy(&f, &bits, sizeof f);
        out = f;
      } else {
        out = static_cast<std::int32_t>(u32(p)) / 2147483648.0;
      }
      return true;
    default:
      return false;
  }
}

Result<DecodedAudio> decodeData(std::span<const std::uint8_t> data, const Format& fmt) {
  if (fmt.channels == 0) return fail(kErrWavNoFmt);
  std::size_t bytesPerSample = fmt.bits / 8;
  if (bytesPerSample == 0) return unsupportedBits(fmt.bits);
  std::size_t frameSize = bytesPerSample * fmt.channels;
  std::size_t frames = data.size() / frameSize;

  DecodedAudio out;
  out.rate = fmt.rate;
  out.samples.reserve(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const std::uint8_t* p = data.data() + frame * frameSize;
    double sum = 0;
    for (std::size_t ch = 0; ch < fmt.channels; ++ch) {
      double v;
      if (!readValue(p + ch * bytesPerSample, fmt, v)) return unsupportedBits(fmt.bits);
      sum += v;
    }
    out.samples.push_back(static_cast<float>(sum / fmt.channels));
  }
  return out;
}

}  // namespace

Result<DecodedAudio> decodeWAV(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !idIs(bytes.data(), "RIFF") || !idIs(bytes.data() + 8, "WAVE")) {
    return fail(kErrUnsupportedFormat);
  }
  Format fmt;
  std::size_t offset = 12;
  while (true) {
    if (offset > bytes.size() || bytes.size() - offset < 8) return fail(kErrWavNoData);
    const std::uint8_t* header = bytes.data() + offset;
    std::size_t body = offset + 8;
    std::size_t size = u32(header + 4);
    size = std::min(size, bytes.size() - body);  // a chunk claiming more than the file holds

    if (idIs(header, "fmt ")) {
      // The fields are read where they belong whatever size the chunk declares, but never
      // past the end of the file.
      if (bytes.size() - body < 16) return fail(kErrWavNoData);
      const std::uint8_t* p = bytes.data() + body;
      fmt = {u16(p), u16(p + 2), u32(p + 4), u16(p + 14)};
      if (fmt.tag == kTagExtensible && size >= 26) fmt.tag = u16(p + 24);
    } else if (idIs(header, "data")) {
      return decodeData(bytes.subspan(body, size), fmt);
    }
    offset = body + size + (size % 2);
  }
}

}  // namespace tesk::audio
