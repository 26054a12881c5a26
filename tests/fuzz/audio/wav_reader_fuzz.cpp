// Any byte string must give samples or one of the reader's errors, never a crash or a read
// outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "audio/resample.hpp"
#include "audio/wav_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = tesk::audio::decodeWAV(std::span<const std::uint8_t>(data, size));
  if (!decoded.ok()) {
    if (decoded.error().text().empty()) std::abort();
    return 0;
  }
  // Every sample comes from at least one byte of the file.
  if (decoded->samples.size() > size) std::abort();
  // The resampler must cope with whatever rate a file declares; as for a ringtone, at most
  // 30 seconds are kept, which bounds its output.
  auto& samples = decoded->samples;
  std::int64_t keep = decoded->rate * 30;
  if (static_cast<std::int64_t>(samples.size()) > keep) samples.resize(static_cast<std::size_t>(keep));
  auto out = tesk::audio::Resample(samples, decoded->rate, 48000);
  if (out.size() > 30 * 48000 + 48000) std::abort();
  return 0;
}
