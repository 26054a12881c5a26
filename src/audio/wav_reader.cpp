/*
 * Decodes a RIFF WAVE file into mono float samples. decodeWAV walks the chunk headers from offset
 * 12, keeps the last fmt chunk seen in a Format, and hands the first data chunk to decodeData.
 * decodeData reads whole frames block by block through the bounds-checked readAt, converts each
 * channel with readValue and averages the channels. The in-memory overload wraps a byte span in a
 * WavSource and lifts both limits.
 */
#include "audio/wav_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace tesk::audio {
namespace {

// RIFF stores every number little-endian: bytes 0x34 0x12 give 0x1234.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Compares exactly four bytes, so id must hold at least four characters.
bool idIs(const std::uint8_t* p, std::string_view id) { return std::memcmp(p, id.data(), 4) == 0; }

Error unsupportedBits(unsigned bits) {
  return fail("WAV de " + std::to_string(bits) + " bits não suportado");
}

// WAVE format tags: 3 marks IEEE float samples, and 0xFFFE means the real tag sits in the
// extension's subformat.
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

// A default Format has 0 channels, which decodeData reports as a missing fmt chunk.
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
      // 8-bit PCM is unsigned with 128 as silence: byte 0 gives -1.0 and byte 255 gives 0.9921875.
      out = (static_cast<int>(p[0]) - 128) / 128.0;
      return true;
    case 16:
      out = static_cast<std::int16_t>(u16(p)) / 32768.0;
      return true;
    case 24: {
      // Sign-extends the 24-bit value by hand: bytes FF FF FF give 0xFFFFFF, bit 23 is set, and
      // the result is -1.
      std::int32_t v = static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16);
      if (v & 0x800000) v -= 0x1000000;
      out = v / 8388608.0;
      return true;
    }
    case 32:
      // Only the float tag reads the bits as IEEE float; any other tag at 32 bits is signed
      // integer PCM.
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

// Fewer bytes than asked for are an error; callers never ask past the end of the source.
Error readAt(const WavSource& src, std::uint64_t offset, std::span<std::uint8_t> into) {
  // Compares against the remaining length instead of adding offset and size, so a huge offset
  // cannot wrap around.
  if (offset > src.size || src.size - offset < into.size()) return fail(kErrWavNoData);
  return src.readAt(offset, into);
}

Result<DecodedAudio> decodeData(const WavSource& src, std::uint64_t offset, std::uint64_t size, const Format& fmt,
                                int maxSeconds, std::uint64_t maxDataBytes) {
  if (fmt.channels == 0) return fail(kErrWavNoFmt);
  // Widths below 8 give 0 bytes here. Widths that are not a multiple of 8 round down and are then
  // refused by readValue.
  std::size_t bytesPerSample = fmt.bits / 8;
  if (bytesPerSample == 0) return unsupportedBits(fmt.bits);
  std::size_t frameSize = bytesPerSample * fmt.channels;
  // For example, 16-bit stereo has 4-byte frames, so a 1000-byte chunk gives 250 frames and a
  // trailing partial frame is dropped. A maxSeconds of 0 or less gives a cut of 0, which leaves
  // the frames unlimited by time.
  std::uint64_t frames = std::min(size, maxDataBytes) / frameSize;
  if (const std::uint64_t cut = std::uint64_t{fmt.rate} * static_cast<std::uint64_t>(std::max(maxSeconds, 0)); cut > 0) {
    frames = std::min(frames, cut);
  }

  DecodedAudio out;
  out.rate = fmt.rate;
  out.samples.reserve(static_cast<std::size_t>(frames));
  // Read in blocks of whole frames: only the frames kept are ever read or held.
  const std::size_t blockFrames = std::max<std::size_t>(1, 65536 / frameSize);
  std::vector<std::uint8_t> block;
  for (std::uint64_t done = 0; done < frames;) {
    // With 4-byte frames a block holds 16384 frames (65536 bytes); the last block takes only what
    // is left.
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(blockFrames, frames - done));
    block.resize(n * frameSize);
    if (Error err = readAt(src, offset + done * frameSize, block)) return err;
    for (std::size_t frame = 0; frame < n; ++frame) {
      const std::uint8_t* p = block.data() + frame * frameSize;
      double sum = 0;
      for (std::size_t ch = 0; ch < fmt.channels; ++ch) {
        double v;
        if (!readValue(p + ch * bytesPerSample, fmt, v)) return unsupportedBits(fmt.bits);
        sum += v;
      }
      // Averaging instead of summing keeps the mono result within the source's range.
      out.samples.push_back(static_cast<float>(sum / fmt.channels));
    }
    done += n;
  }
  return out;
}

}  // namespace

Result<DecodedAudio> decodeWAV(const WavSource& src, int maxSeconds, std::uint64_t maxDataBytes) {
  std::uint8_t riff[12];
  if (src.size < 12) return fail(kErrUnsupportedFormat);
  if (Error err = readAt(src, 0, riff)) return err;
  if (!idIs(riff, "RIFF") || !idIs(riff + 8, "WAVE")) return fail(kErrUnsupportedFormat);
  Format fmt;
  std::uint64_t offset = 12;
  while (true) {
    // Running out of chunks before a data chunk counts as no data. This includes a padded offset
    // that lands past the end.
    if (offset > src.size || src.size - offset < 8) return fail(kErrWavNoData);
    std::uint8_t header[8];
    if (Error err = readAt(src, offset, header)) return err;
    std::uint64_t body = offset + 8;
    std::uint64_t size = u32(header + 4);
    size = std::min(size, src.size - body);  // a chunk claiming more than the file holds

    if (idIs(header, "fmt ")) {
      // The fields are read where they belong whatever size the chunk declares, but never
      // past the end of the file.
      if (src.size - body < 16) return fail(kErrWavNoData);
      std::uint8_t p[26];
      const auto have = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof p, src.size - body));
      if (Error err = readAt(src, body, std::span(p, have))) return err;
      fmt = {u16(p), u16(p + 2), u32(p + 4), u16(p + 14)};
      // The first two bytes of the extensible subformat at offset 24 carry the real tag. A chunk
      // shorter than 26 bytes keeps 0xFFFE, so its 32-bit samples read as integers.
      if (fmt.tag == kTagExtensible && size >= 26) fmt.tag = u16(p + 24);
    } else if (idIs(header, "data")) {
      // The first data chunk ends the scan; without an earlier fmt chunk, channels is still 0 and
      // decodeData fails.
      return decodeData(src, body, size, fmt, maxSeconds, maxDataBytes);
    }
    // Chunk bodies are padded to an even length: a 13-byte body is followed by one pad byte.
    offset = body + size + (size % 2);
  }
}

Result<DecodedAudio> decodeWAV(std::span<const std::uint8_t> bytes) {
  // The range check in readAt keeps this memcpy inside bytes.
  WavSource src{bytes.size(), [bytes](std::uint64_t offset, std::span<std::uint8_t> into) {
                  std::memcpy(into.data(), bytes.data() + offset, into.size());
                  return Error();
                }};
  // A maxSeconds of 0 and the largest byte limit decode the whole data chunk.
  return decodeWAV(src, 0, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace tesk::audio
