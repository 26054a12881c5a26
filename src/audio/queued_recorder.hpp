#pragma once
// A call recording fed from the audio devices' threads, which must never wait on a file: each block they hand
// over is copied into a bounded queue, and a thread of the recorder's own writes it into the WAV file. A file
// that cannot keep up (a network home, a stalled USB disk) loses audio from the recording, never from the
// call: while the queue is full, blocks are dropped, counted and logged, and the file gets silence of the same
// length in their place, so that its two channels stay in step with each other and with the call.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "audio/wav_recorder.hpp"
#include "base/error.hpp"
#include "base/log_throttle.hpp"

namespace tesk::audio {

class QueuedRecorder {
 public:
  // The audio of each side that may wait for the file: enough for a disk that pauses, bounded for one that
  // stops.
  static constexpr std::chrono::milliseconds kBacklog{2000};

  // Takes over the open file and starts the thread that writes it; an error when no thread can be started.
  static Result<std::shared_ptr<QueuedRecorder>> start(std::shared_ptr<WavRecorder> file,
                                                      std::chrono::milliseconds backlog = kBacklog);
  // Closes, waiting for the writer: by then Close has normally been called and nothing waits.
  ~QueuedRecorder();
  QueuedRecorder(const QueuedRecorder&) = delete;
  QueuedRecorder& operator=(const QueuedRecorder&) = delete;

  // The call stream's monitor (what WavRecorder::Add takes): copies the samples into the queue and returns
  // without touching the file. Does nothing once closed or once a write has failed.
  void Add(std::span<const std::int16_t> local, std::span<const std::int16_t> remote);

  // Called once, on the writer thread, when the first write of samples fails; from then on nothing more is
  // queued. It must not close this recorder (Close waits for that thread). Set before the recorder is shared.
  void setOnWriteFailure(std::function<void(const Error&)> fn);
  Error writeFailure() const;
  // Samples (of both sides) that the full queue kept out of the file.
  std::uint64_t dropped() const;

  // Writes what is queued, ends the writer thread and closes the file (WavRecorder::Close). It waits for the
  // file as long as that takes: never call it on an audio thread. Later calls return no error.
  Error Close();

 private:
  struct Block {
    std::size_t localGap = 0, remoteGap = 0;  // samples dropped on each side just before this block's
    std::vector<std::int16_t> local, remote;
  };

  QueuedRecorder(std::shared_ptr<WavRecorder> file, std::size_t backlogSamples);
  void run();  // the writer thread
  void write(std::deque<Block>& batch);
  void reportDrops(bool closing);

  const std::shared_ptr<WavRecorder> file_;
  const std::size_t backlog_;  // samples of one side
  std::thread writer_;
  std::mutex closeMu_;  // one Close at a time; the second waits for the first

  mutable std::mutex mu_;  // held by the audio threads only to queue, by the writer only to take the queue
  std::condition_variable wake_;
  std::deque<Block> queue_;
  std::size_t queuedLocal_ = 0, queuedRemote_ = 0;
  std::size_t localGap_ = 0, remoteGap_ = 0;  // dropped since the last block queued
  std::uint64_t dropped_ = 0;
  std::uint64_t droppedLocal_ = 0, droppedRemote_ = 0;  // not yet logged
  bool closing_ = false;
  bool failed_ = false;

  // The writer thread's own.
  std::vector<std::int16_t> local_, remote_;
  log::Throttle dropLog_{std::chrono::seconds(10)};
};

}  // namespace tesk::audio
