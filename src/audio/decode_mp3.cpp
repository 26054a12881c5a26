/*
 * Decodes an MP3 held wholly in memory into mono float samples at the stream's own rate. A handle
 * is made, limited to signed 16-bit stereo at every rate the library knows, opened in feed mode
 * and given all the bytes at once. Reads then pull interleaved PCM until maxSeconds of frames, the
 * end of the fed data, or an error.
 */
#include <mpg123.h>

#include <array>
#include <memory>
#include <string>

#include "audio/decoders.hpp"

namespace tesk::audio {
namespace {

// Closes the feed, then frees the handle; unique_ptr only calls this for a non-null handle.
struct HandleDeleter {
  void operator()(mpg123_handle* h) const {
    mpg123_close(h);
    mpg123_delete(h);
  }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

Error mp3Error(const char* text) { return fail(ErrorKind::NotAudio, std::string("mp3: ") + text); }

// Every rate the library knows, always as signed 16-bit stereo, so mono streams come out
// with both channels equal.
int forceStereo16(mpg123_handle* h) {
  int err = mpg123_format_none(h);
  const long* rates = nullptr;
  std::size_t count = 0;
  mpg123_rates(&rates, &count);
  for (std::size_t i = 0; err == MPG123_OK && i < count; ++i) {
    err = mpg123_format(h, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  return err;
}

}  // namespace

float pcm16ToMono(std::int16_t left, std::int16_t right) {
  constexpr float scale = 1.0f / 32768.0f;
  return (static_cast<float>(left) * scale + static_cast<float>(right) * scale) * 0.5f;
}

Result<DecodedAudio> decodeMP3(std::span<const std::uint8_t> bytes, int maxSeconds) {
  int err = MPG123_OK;
  Handle h(mpg123_new(nullptr, &err));
  if (!h) return mp3Error(mpg123_plain_strerror(err));
  mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  if ((err = forceStereo16(h.get())) != MPG123_OK || (err = mpg123_open_feed(h.get())) != MPG123_OK) {
    return mp3Error(mpg123_plain_strerror(err));
  }
  // The whole file is there: once the decoder asks for more, the stream has ended.
  if (mpg123_feed(h.get(), bytes.data(), bytes.size()) != MPG123_OK) {
    return mp3Error(mpg123_strerror(h.get()));
  }

  DecodedAudio out;
  bool started = false;
  std::size_t maxFrames = 0;
  std::array<std::int16_t, 4608> pcm{};
  while (true) {
    std::size_t done = 0;
    int rc = mpg123_read(h.get(), pcm.data(), sizeof pcm, &done);
    // Only the first format announcement sets the rate and the cap; a later change of format
    // leaves both as they were.
    if (rc == MPG123_NEW_FORMAT && !started) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(h.get(), &rate, &channels, &encoding);
      out.rate = rate;
      // At 44100 Hz and 30 seconds the cap is 1,323,000 mono samples.
      maxFrames = static_cast<std::size_t>(rate) * static_cast<std::size_t>(maxSeconds);
      out.samples.reserve(maxFrames);
      started = true;
    }
    // done counts bytes, and a stereo 16-bit frame is 4 bytes: a full buffer of 9216 bytes holds
    // 2304 frames.
    std::size_t frames = done / (2 * sizeof(std::int16_t));
    for (std::size_t i = 0; i < frames && out.samples.size() < maxFrames; ++i) {
      out.samples.push_back(pcm16ToMono(pcm[2 * i], pcm[2 * i + 1]));
    }
    if (started && out.samples.size() >= maxFrames) break;
    if (rc == MPG123_NEED_MORE || rc == MPG123_DONE) break;  // end of the file, truncated or not
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) return mp3Error(mpg123_strerror(h.get()));
  }
  // No format was ever announced, so no frame was decoded.
  if (!started) return mp3Error("no MPEG audio frame found");
  return out;
}

}  // namespace tesk::audio
