// Any bytes as an MP3 or Ogg Vorbis ringtone: samples or an error, never a crash, a read outside the
// file or more audio than the ringtone limit keeps.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "audio/decoders.hpp"

namespace {

void check(const tesk::Result<tesk::audio::DecodedAudio>& decoded, const char* format) {
  if (!decoded) {
    if (decoded.error().text().empty()) {
      std::fprintf(stderr, "%s: error without a text\n", format);
      std::abort();
    }
    return;
  }
  constexpr int kSeconds = 2;
  // A frame may end past the limit; one second of slack covers any frame size.
  if (decoded->rate <= 0 || decoded->samples.size() > static_cast<std::size_t>(decoded->rate) * (kSeconds + 1)) {
    std::fprintf(stderr, "%s: %zu samples at %lld Hz\n", format, decoded->samples.size(),
                 static_cast<long long>(decoded->rate));
    std::abort();
  }
  for (float s : decoded->samples) {
    if (!std::isfinite(s)) {
      std::fprintf(stderr, "%s: sample is not a number\n", format);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  check(tesk::audio::decodeMP3(bytes, 2), "mp3");
  check(tesk::audio::decodeOggVorbis(bytes, 2), "ogg");
  return 0;
}
