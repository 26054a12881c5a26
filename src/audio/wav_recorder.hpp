#pragma once
// Call recording: a stereo 16-bit PCM WAV file, the local microphone on the left channel and
// the remote party on the right, both at the call's rate.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tesk::audio {

inline constexpr std::size_t kWavHeaderSize = 44;

// Runs before every write to a recording's file, on the thread that writes; tests make the disk slow with it.
using BeforeWrite = std::function<void()>;

class WavRecorder {
 public:
  ~WavRecorder();
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;

  // Local samples (the microphone) and remote samples (the far end), either side possibly empty.
  // Pairs the two sides sample by sample and writes every completed group of pairs on the
  // calling thread, so the audio threads feed it through a QueuedRecorder. Does nothing once
  // closed, so a late call is harmless.
  void Add(std::span<const std::int16_t> local, std::span<const std::int16_t> remote);

  int rate() const { return rate_; }

  // Called once, on the thread that was writing, when the first write of samples fails (disk full,
  // file gone); from then on Add does nothing. Set before the recorder is shared with the threads that
  // feed it (it takes no lock, so the caller may hold its own); the recorder's lock is not held during
  // the call.
  void setOnWriteFailure(std::function<void(const Error&)> fn);
  // The first failed write of samples; none while every write succeeded.
  Error writeFailure() const;

  // Writes the final header and closes the file; later calls do nothing and return no error.
  // Samples still waiting for a partner are dropped.
  Error Close();

 private:
  friend Result<std::shared_ptr<WavRecorder>> NewWavRecorder(const std::string& path, int rate,
                                                              BeforeWrite beforeWrite);
  WavRecorder(int fd, int rate, BeforeWrite beforeWrite) : f_(fd), rate_(rate), beforeWrite_(std::move(beforeWrite)) {}

  void writeHeader();  // with mu_ held
  // Add's work with mu_ held; returns the errno of a failed write of samples, 0 otherwise.
  int addLocked(std::span<const std::int16_t> local, std::span<const std::int16_t> remote);
  // Writes all of data at offset; returns errno (0 on success).
  int writeAt(std::uint64_t offset, std::span<const std::uint8_t> data);

  mutable std::mutex mu_;
  int f_;  // the open file, -1 once closed
  const int rate_;
  std::vector<std::int16_t> local_;   // local samples waiting for remote partners
  std::vector<std::int16_t> remote_;  // remote samples waiting for local partners
  std::uint32_t bytes_ = 0;           // sample data written so far
  std::vector<std::uint8_t> scratch_;
  Error failure_;  // a write of samples failed: nothing more is written
  std::function<void(const Error&)> onWriteFailure_;
  const BeforeWrite beforeWrite_;
};

// Creates (or truncates) the file and writes the header of an empty recording.
Result<std::shared_ptr<WavRecorder>> NewWavRecorder(const std::string& path, int rate, BeforeWrite beforeWrite = {});

}  // namespace tesk::audio
