#pragma once
// 16-bit little-endian PCM over an encoded media stream: the decoder reads and decodes,
// the encoder encodes and writes. Interleaved by channel, at the codec's clock rate.
#include <memory>
#include <vector>

#include "media/stream.hpp"

namespace tesk::media {

// Both follow their stream's codec, which a new offer/answer may change in a running call.
class PcmDecoder final : public Reader {
 public:
  // Fails for a codec without a decoder here.
  static Result<std::unique_ptr<PcmDecoder>> create(std::shared_ptr<Reader> source);
  Codec codec() const override { return codec_; }
  // Decodes c from now on (a new offer/answer moved the call to it); false for a codec without a decoder
  // here, which leaves the decoder as it was.
  bool follow(const Codec& c);
  // One payload decoded into pcm (two bytes per code, cut to pcm's size); the number of bytes written.
  std::size_t decode(std::span<const std::uint8_t> payload, std::span<std::uint8_t> pcm);

 private:
  PcmDecoder(std::shared_ptr<Reader> source, Codec codec, bool alaw);
  Result<std::size_t> doRead(const Context* ctx, std::span<std::uint8_t> buf) override;

  std::shared_ptr<Reader> source_;
  Codec codec_;
  bool alaw_;
  std::vector<std::uint8_t> encoded_;
  std::vector<std::int16_t> samples_;
};

class PcmEncoder final : public Writer {
 public:
  static Result<std::unique_ptr<PcmEncoder>> create(std::shared_ptr<Writer> sink);
  // One frame of PCM bytes, encoded for the codec the sink runs with now; a trailing odd byte is ignored.
  Error write(std::span<const std::uint8_t> pcm) override;
  void skip(std::size_t frames) override { sink_->skip(frames); }
  Codec codec() const override { return codec_; }

 private:
  PcmEncoder(std::shared_ptr<Writer> sink, Codec codec, bool alaw);

  std::shared_ptr<Writer> sink_;
  Codec codec_;
  bool alaw_;
  std::vector<std::int16_t> samples_;
  std::vector<std::uint8_t> encoded_;
};

}  // namespace tesk::media
