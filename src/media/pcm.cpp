/*
 * Adapts a negotiated G.711 stream to buffers of 16-bit little-endian linear PCM. PcmDecoder reads
 * payload bytes from a Reader and widens each one to a two-byte sample. PcmEncoder packs each byte
 * pair into a sample and writes one companded byte per sample to a Writer. On every read or write,
 * both compare their codec with the source's or sink's current one and switch between A-law and
 * u-law if it has changed.
 */
#include "media/pcm.hpp"

#include <algorithm>

#include "media/g711.hpp"

namespace tesk::media {
namespace {

// true for A-law, false for u-law; an error for anything else.
Result<bool> companding(const Codec& c) {
  // Only the case-insensitive name decides; the clock rate is not looked at.
  if (equalsIgnoreCase(c.name, "PCMA")) return true;
  if (equalsIgnoreCase(c.name, "PCMU")) return false;
  return fail("no PCM coder for codec " + c.name);
}

// Moves a coder to c; false, with nothing changed, for a codec without a coder here.
bool switchTo(const Codec& c, Codec& codec, bool& alaw) {
  // When only the payload type differs, the coder stays and just takes the new payload type.
  if (c.sameFormat(codec)) {
    codec.payloadType = c.payloadType;
    return true;
  }
  auto a = companding(c);
  // For a codec with no coder here, the previous law stays in use.
  if (!a) return false;
  codec = c;
  alaw = *a;
  return true;
}

}  // namespace

Result<std::unique_ptr<PcmDecoder>> PcmDecoder::create(std::shared_ptr<Reader> source) {
  if (!source) return fail("no media reader");
  Codec c = source->codec();
  auto alaw = companding(c);
  if (!alaw) return alaw.error();
  return std::unique_ptr<PcmDecoder>(new PcmDecoder(std::move(source), std::move(c), *alaw));
}

PcmDecoder::PcmDecoder(std::shared_ptr<Reader> source, Codec codec, bool alaw)
    : source_(std::move(source)), codec_(std::move(codec)), alaw_(alaw) {}

bool PcmDecoder::follow(const Codec& c) { return switchTo(c, codec_, alaw_); }

Result<std::size_t> PcmDecoder::doRead(const Context* ctx, std::span<std::uint8_t> buf) {
  (void)follow(source_->codec());
  // Each sample takes two bytes, so at most half the buffer's size is read, e.g. a 320-byte buffer
  // reads up to 160 payload bytes; an odd last byte stays unused.
  encoded_.resize(buf.size() / 2);
  auto n = ctx ? source_->read(*ctx, encoded_) : source_->read(encoded_);
  if (!n) return n;
  return decode(std::span<const std::uint8_t>(encoded_.data(), *n), buf);
}

std::size_t PcmDecoder::decode(std::span<const std::uint8_t> payload, std::span<std::uint8_t> pcm) {
  // Payload that would not fit the output is cut off.
  std::span<const std::uint8_t> in = payload.first(std::min(payload.size(), pcm.size() / 2));
  samples_.resize(in.size());
  if (alaw_) {
    g711::alawDecode(in, samples_);
  } else {
    g711::ulawDecode(in, samples_);
  }
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    auto v = static_cast<std::uint16_t>(samples_[i]);
    // Low byte first, then high byte.
    pcm[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return samples_.size() * 2;
}

Result<std::unique_ptr<PcmEncoder>> PcmEncoder::create(std::shared_ptr<Writer> sink) {
  if (!sink) return fail("no media writer");
  Codec c = sink->codec();
  auto alaw = companding(c);
  if (!alaw) return alaw.error();
  return std::unique_ptr<PcmEncoder>(new PcmEncoder(std::move(sink), std::move(c), *alaw));
}

PcmEncoder::PcmEncoder(std::shared_ptr<Writer> sink, Codec codec, bool alaw)
    : sink_(std::move(sink)), codec_(std::move(codec)), alaw_(alaw) {}

Error PcmEncoder::write(std::span<const std::uint8_t> pcm) {
  (void)switchTo(sink_->codec(), codec_, alaw_);
  // An odd trailing byte is dropped, e.g. 321 bytes give 160 samples.
  std::size_t n = pcm.size() / 2;
  samples_.resize(n);
  encoded_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Little-endian; the cast restores the sign, e.g. bytes 0x00 and 0x80 give -32768.
    samples_[i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  }
  if (alaw_) {
    g711::alawEncode(samples_, encoded_);
  } else {
    g711::ulawEncode(samples_, encoded_);
  }
  return sink_->write(encoded_);
}

}  // namespace tesk::media
