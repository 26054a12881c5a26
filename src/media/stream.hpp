#pragma once
// The byte-stream faces of a call's media: encoded audio in and out, and telephone events out.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "media/codec.hpp"

namespace tesk::media {

// The error a reader returns once its media is closed; no further data will come.
inline constexpr const char* kEndOfMedia = "end of media";
inline bool isEndOfMedia(const Error& e) { return e && e.text() == kEndOfMedia; }

// The fields of the last RTP packet a reader handed out.
struct RtpHeaderFields {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  friend bool operator==(const RtpHeaderFields&, const RtpHeaderFields&) = default;
};

// One received packet of the call's stream, whatever its payload type (audio, telephone event,
// comfort noise): every one of them counts in the receive statistics.
struct ReceivedPacket {
  RtpHeaderFields header;
  std::uint32_t ssrc = 0;
  std::uint8_t payloadType = 0;
  std::size_t size = 0;  // payload bytes copied into the caller's buffer
  // How long the packet had been with us when it was handed out: a reader that is only asked now and then
  // (once per audio period) still lets the statistics see when each packet arrived.
  Clock::duration age{};
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Blocks until one unit of data (one packet's payload) is there, the media is closed
  // (kEndOfMedia) or ctx ends (its error). Data longer than buf is cut to buf's size.
  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buf) { return doRead(&ctx, buf); }
  Result<std::size_t> read(std::span<std::uint8_t> buf) { return doRead(nullptr, buf); }
  virtual Codec codec() const = 0;
  // Waits until `deadline` at most for the next packet of the stream: true with `packet` filled and its
  // payload in buf (cut to buf's size), false when the deadline came first, kEndOfMedia once closed.
  // Readers that keep no packets fail.
  virtual Result<bool> receive(Clock::time_point deadline, std::span<std::uint8_t> buf, ReceivedPacket& packet);

 private:
  virtual Result<std::size_t> doRead(const Context* ctx, std::span<std::uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // One frame (for the codecs here: 20 ms) per call.
  virtual Error write(std::span<const std::uint8_t> frame) = 0;
  // Frames whose time passed unsent (the sender was held up): the next frame's timestamp steps over them, as
  // the sampling clock did.
  virtual void skip(std::size_t frames) = 0;
  virtual Codec codec() const = 0;
};

class DtmfWriter {
 public:
  virtual ~DtmfWriter() = default;
  // Sends one key (0-9, *, #, A-D; letters in any case) and returns when it has been sent.
  virtual Error writeDigit(char digit) = 0;
};

}  // namespace tesk::media
