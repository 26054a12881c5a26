#include "audio/decode.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/decoders.hpp"
#include "audio/resample.hpp"
#include "audio/wav_reader.hpp"

namespace tesk::audio {
namespace {

Error systemError(const char* op, const std::string& path, int err) {
  return fail(std::string(op) + " " + path + ": " + std::strerror(err));
}

Result<std::vector<std::uint8_t>> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return systemError("read", path, err);
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::string fileExtension(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      std::string ext(path.substr(i));
      for (char& ch : ext) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return ext;
    }
  }
  return {};
}

Result<std::vector<float>> DecodeFile(const std::string& path, int rate) {
  auto bytes = readWholeFile(path);
  if (!bytes) return bytes.error();

  std::string ext = fileExtension(path);
  Result<DecodedAudio> decoded = ext == ".mp3"                    ? decodeMP3(*bytes, kMaxRingtoneSeconds)
                                 : ext == ".ogg" || ext == ".oga" ? decodeOggVorbis(*bytes, kMaxRingtoneSeconds)
                                                                  : decodeWAV(*bytes);
  if (!decoded) return decoded.error();

  std::vector<float>& samples = decoded->samples;
  if (samples.empty()) return fail(kErrNoAudio);
  std::int64_t keep = decoded->rate * kMaxRingtoneSeconds;
  if (static_cast<std::int64_t>(samples.size()) > keep) samples.resize(static_cast<std::size_t>(keep));
  return Resample(samples, decoded->rate, rate);
}

}  // namespace tesk::audio
