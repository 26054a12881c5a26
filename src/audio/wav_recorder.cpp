#include "audio/wav_recorder.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::audio {
namespace {

constexpr std::size_t kFrameBytes = 4;  // left and right, 16 bits each

// The RIFF sizes are 32-bit: the data may grow to the largest whole number of frames
// that the RIFF size (data + 36) can still describe. Later samples are not recorded.
constexpr std::uint32_t kMaxDataBytes = (0xFFFFFFFFu - 36) / kFrameBytes * kFrameBytes;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v));
  put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

Result<std::shared_ptr<WavRecorder>> NewWavRecorder(const std::string& path, int rate, BeforeWrite beforeWrite) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return systemError("open", path, errno);
  std::shared_ptr<WavRecorder> recorder(new WavRecorder(fd, rate, std::move(beforeWrite)));
  std::lock_guard lock(recorder->mu_);
  recorder->writeHeader();
  return recorder;
}

WavRecorder::~WavRecorder() { Close(); }

void WavRecorder::setOnWriteFailure(std::function<void(const Error&)> fn) { onWriteFailure_ = std::move(fn); }

Error WavRecorder::writeFailure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

int WavRecorder::writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (beforeWrite_) beforeWrite_();
  while (!data.empty()) {
    ssize_t n = ::pwrite(f_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

void WavRecorder::writeHeader() {
  std::array<std::uint8_t, kWavHeaderSize> h{};
  auto rate = static_cast<std::uint32_t>(rate_);
  std::memcpy(&h[0], "RIFF", 4);
  put32(&h[4], bytes_ + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(&h[16], 16);
  put16(&h[20], 1);  // PCM
  put16(&h[22], 2);  // channels
  put32(&h[24], rate);
  put32(&h[28], rate * kFrameBytes);
  put16(&h[32], kFrameBytes);
  put16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], bytes_);
  (void)writeAt(0, h);  // a failed header write only leaves the previous sizes
}

void WavRecorder::Add(std::span<const std::int16_t> local, std::span<const std::int16_t> remote) {
  std::function<void(const Error&)> tell;
  Error failure;
  {
    std::lock_guard lock(mu_);
    int err = addLocked(local, remote);
    if (err == 0) return;
    failure_ = systemError("write", "", err);
    failure = failure_;
    tell = std::move(onWriteFailure_);
  }
  if (tell) tell(failure);
}

int WavRecorder::addLocked(std::span<const std::int16_t> local, std::span<const std::int16_t> remote) {
  if (f_ < 0 || failure_) return 0;
  local_.insert(local_.end(), local.begin(), local.end());
  remote_.insert(remote_.end(), remote.begin(), remote.end());

  // When one side has been silent for half a second (the far end sends nothing, or the
  // microphone is gone), the other is written against silence instead of waiting forever.
  std::size_t limit = static_cast<std::size_t>(std::max(rate_ / 2, 0));
  if (local_.size() > limit && remote_.empty()) {
    remote_.assign(local_.size(), 0);
  } else if (remote_.size() > limit && local_.empty()) {
    local_.assign(remote_.size(), 0);
  }

  std::size_t k = std::min(local_.size(), remote_.size());
  if (k == 0) return 0;
  scratch_.resize(k * kFrameBytes);
  for (std::size_t i = 0; i < k; ++i) {
    put16(&scratch_[i * kFrameBytes], static_cast<std::uint16_t>(local_[i]));
    put16(&scratch_[i * kFrameBytes + 2], static_cast<std::uint16_t>(remote_[i]));
  }
  local_.erase(local_.begin(), local_.begin() + static_cast<std::ptrdiff_t>(k));
  remote_.erase(remote_.begin(), remote_.begin() + static_cast<std::ptrdiff_t>(k));

  if (scratch_.size() > kMaxDataBytes - bytes_) return 0;  // the file cannot describe more
  if (int err = writeAt(kWavHeaderSize + bytes_, scratch_)) return err;
  // A file removed with its folder takes writes without complaint and is lost at the close.
  struct stat st {};
  if (::fstat(f_, &st) == 0 && st.st_nlink == 0) return ENOENT;
  bytes_ += static_cast<std::uint32_t>(scratch_.size());
  // The sizes follow every write, so a recording cut short by a crash stays readable.
  writeHeader();
  return 0;
}

Error WavRecorder::Close() {
  std::lock_guard lock(mu_);
  if (f_ < 0) return {};
  writeHeader();
  // Drop whatever a failed write left beyond the counted data.
  [[maybe_unused]] int ignored = ::ftruncate(f_, static_cast<off_t>(kWavHeaderSize + bytes_));
  int rc = ::close(f_);
  int err = errno;
  f_ = -1;
  local_.clear();
  remote_.clear();
  if (rc != 0) return systemError("close", "", err);
  return {};
}

}  // namespace tesk::audio
