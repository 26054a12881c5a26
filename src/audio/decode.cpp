/*
 * Decodes a ringtone file into float samples at a requested rate. DecodeFile opens the file, and
 * decodeOpenFile picks a decoder from the lower-cased extension. MP3 and Ogg Vorbis get a capped
 * prefix read into memory, and any other extension is read as WAV through positioned reads. The
 * samples are then cut to kMaxRingtoneSeconds and resampled, and any exception becomes an error
 * result.
 */
#include "audio/decode.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/decoders.hpp"
#include "audio/resample.hpp"
#include "audio/wav_reader.hpp"

namespace tesk::audio {
namespace {

// An open file, closed with the object.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// pread leaves the file offset alone, so the WAV reader's reads at arbitrary offsets need no seek.
// An interrupted read is retried, and a short read continues where it stopped.
Error readFully(int fd, const std::string& path, std::uint64_t offset, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", path, errno);
    if (n == 0) return fail(kErrWavNoData);  // the file shrank while it was read
    into = into.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// The first `limit` bytes of the file (all of it when shorter).
Result<std::vector<std::uint8_t>> readStart(int fd, const std::string& path, std::uint64_t size, std::uint64_t limit) {
  // A file longer than the limit is read only up to the limit, and the decoder gets just that
  // prefix.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(size, limit)));
  if (Error err = readFully(fd, path, 0, bytes)) return err;
  return bytes;
}

Result<DecodedAudio> decodeOpenFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError("stat", path, errno);
  // A negative size from fstat is treated as 0.
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  std::string ext = fileExtension(path);
  if (ext == ".mp3" || ext == ".ogg" || ext == ".oga") {
    auto bytes = readStart(fd, path, size, kMaxCompressedRingtoneBytes);
    if (!bytes) return bytes.error();
    return ext == ".mp3" ? decodeMP3(*bytes, kMaxRingtoneSeconds) : decodeOggVorbis(*bytes, kMaxRingtoneSeconds);
  }
  // The WAV reader pulls byte ranges through this callback. It captures path by reference, which
  // is valid only while decodeOpenFile runs.
  WavSource src{size, [fd, &path](std::uint64_t offset, std::span<std::uint8_t> into) {
                  return readFully(fd, path, offset, into);
                }};
  return decodeWAV(src, kMaxRingtoneSeconds, kMaxWavRingtoneBytes);
}

}  // namespace

std::string fileExtension(std::string_view path) {
  // Scans back from the end and stops at a path separator, so a dot in a folder name is not taken.
  // For example, "a.d/tone" gives "", and "Tone.MP3" gives ".mp3".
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
  // The ringing path calls this at every incoming call: nothing a file holds may throw out of it.
  try {
    // FileHandle closes the descriptor on every return and on exceptions, and O_CLOEXEC keeps it
    // out of programs started later.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0) return systemError("open", path, errno);
    Result<DecodedAudio> decoded = decodeOpenFile(file.fd(), path);
    if (!decoded) return decoded.error();

    std::vector<float>& samples = decoded->samples;
    if (samples.empty()) return fail(kErrNoAudio);
    // The limit is counted in samples at the decoded rate and computed in 64 bits, before
    // resampling to rate.
    std::int64_t keep = decoded->rate * kMaxRingtoneSeconds;
    if (static_cast<std::int64_t>(samples.size()) > keep) samples.resize(static_cast<std::size_t>(keep));
    return Resample(samples, decoded->rate, rate);
  } catch (const std::bad_alloc&) {
    return fail(kErrTooLarge);
  } catch (const std::exception& e) {
    return fail(std::string("falha ao decodificar o arquivo: ") + e.what());
  }
}

}  // namespace tesk::audio
