#pragma once
// A call recording fed from the audio devices' threads, which must never wait on a file: each block they hand
// over is copied into a bounded queue, and a thread of the recorder's own writes it into the WAV file. A file
// that cannot keep up (a network home, a stalled USB disk) loses audio from the recording, never from the
// call: while the queue is full, blocks are dropped, counted and logged, and the file gets silence of the same
// length in their place, so that its two channels stay in step with each other and with the call.
//
// Both channels follow one timeline, the clock's less the time the call was held (a held call has no stream,
// and its recording no time: the audio after the resume follows the audio before the hold), whatever the
// devices and the far end do: a side whose blocks stop coming for a while (devices being reopened, a far end
// that stops sending, a microphone that starts late or runs slow) gets silence for that time, and one that runs
// ahead of the clock (a microphone or far end whose clock is fast, a backlog handed over at once) loses its
// lead, so that what was said at the same moment on both sides lies at the same place in the file, and the
// file is as long as the call less its holds: it ends at the timeline's time of the stop, with silence on both
// channels for whatever came last without audio (both sides silent, stalled devices).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/wav_recorder.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log_throttle.hpp"

namespace tesk::audio {

class QueuedRecorder {
 public:
  // The audio of each side that may wait for the file: enough for a disk that pauses, bounded for one that
  // stops.
  static constexpr std::chrono::milliseconds kBacklog{2000};
  // The writer wakes at most this often while the audio flows (sooner when half the backlog is queued).
  static constexpr std::chrono::milliseconds kBatchPeriod{200};
  // A side whose next block comes this much later than its samples so far account for has had a gap.
  static constexpr std::chrono::milliseconds kGapTolerance{120};
  // A side silent this long is written as silence, so that the other is not held back waiting for it.
  static constexpr std::chrono::milliseconds kSilentSide{500};
  // Blocks of one side that come this close together were handed over at once (a device's block in pieces):
  // they are placed as one, ending when the last came.
  static constexpr std::chrono::milliseconds kTogether{5};
  // A side that stays further ahead of the clock than this through a whole window loses its lead; one further
  // ahead than any device's rhythm explains loses it at once.
  static constexpr std::chrono::milliseconds kAheadTolerance{40};
  static constexpr std::chrono::milliseconds kAheadWindow{500};
  static constexpr std::chrono::milliseconds kFarAhead{500};

  // Takes over the open file and starts the thread that writes it; an error when no thread can be started.
  // The clock stamps each block as it comes. The recorder must be closed (Close or finish): until then its
  // thread keeps it.
  static Result<std::shared_ptr<QueuedRecorder>> start(std::shared_ptr<WavRecorder> file,
                                                      std::chrono::milliseconds backlog = kBacklog,
                                                      Clock& clock = systemClock());
  QueuedRecorder(const QueuedRecorder&) = delete;
  QueuedRecorder& operator=(const QueuedRecorder&) = delete;

  // The call stream's monitor (what WavRecorder::Add takes): copies the samples into the queue and returns
  // without touching the file. Does nothing once closing or once a write has failed.
  void Add(std::span<const std::int16_t> local, std::span<const std::int16_t> remote);

  // The call was put on hold (true) or taken off it: the timeline stands still from the hold to the resume.
  // A repeat changes nothing.
  void setHeld(bool held);

  // Called once, on the writer thread, when the first write of samples fails; from then on nothing more is
  // queued. It may finish this recorder, never Close it (Close waits for that thread). Set before the recorder
  // is shared.
  void setOnWriteFailure(std::function<void(const Error&)> fn);
  Error writeFailure() const;
  // Samples (of both sides) that the full queue kept out of the file.
  std::uint64_t dropped() const;

  // Takes nothing more and returns at once; the writer writes what is queued, closes the file and then calls
  // onClosed with the close's error, on its own thread. A file that never comes back keeps that thread, never
  // the caller; the file holds a valid header for what was written so far all along. onClosed hears of the
  // first failed write, or else of a failed close; of no error when the whole recording is in the file.
  void finish(std::function<void(const Error&)> onClosed);
  // finish, then waits for the file to be closed, as long as that takes: never call it on an audio thread.
  // Returns the close's error to the first caller only.
  Error Close();

 private:
  struct Block {
    std::size_t localGap = 0, remoteGap = 0;  // samples dropped on each side just before this block's
    std::vector<std::int16_t> local, remote;
    Clock::time_point at;  // when it came, on the timeline
  };
  // One channel of the file on the timeline: what is placed and not yet written, and how far it reaches.
  struct Side {
    std::vector<std::int16_t> pending;
    std::int64_t end = 0;  // samples from the start of the recording
    std::int64_t owed = 0;  // samples of a lead that the next ones still pay off (the file had the rest)
    std::int64_t lowestLead = INT64_MAX;  // in the current window
    Clock::time_point windowEnd;
    std::int64_t windowFrom = 0;  // where in the file the window's audio starts
  };
  // A side's samples of one block, with the silence for what the full queue dropped just before them.
  struct Piece {
    std::size_t dropped;
    std::span<const std::int16_t> samples;
    Clock::time_point at;
  };

  QueuedRecorder(std::shared_ptr<WavRecorder> file, std::size_t backlogSamples, Clock& clock);
  void run();  // the writer thread
  // stoppedAt: the last write's, when the recording was stopped.
  void write(std::deque<Block>& batch, std::optional<Clock::time_point> stoppedAt);
  // Writes what both sides have reached.
  void writePaired();
  // Places a side's pieces of a batch on its timeline, after silence for a gap before them.
  void place(Side& side, std::span<const Piece> pieces);
  // Adds to the side, after paying off what it owes.
  void append(Side& side, std::span<const std::int16_t> samples);
  void appendSilence(Side& side, std::int64_t n);
  // The lead of a side whose block, placed from `blockFrom` in the file on, came at `at`, and its trimming.
  void keepUp(Side& side, Clock::time_point at, std::int64_t blockFrom);
  // Where in the file the side's next sample goes.
  std::int64_t reach(const Side& side) const;
  std::int64_t samplesUntil(Clock::time_point t) const;
  // Where the clock's time t lies on the timeline: its time less the holds up to then.
  Clock::time_point onTimelineLocked(Clock::time_point t) const;
  std::int64_t samplesOf(std::chrono::milliseconds d) const;
  void reportDrops(bool closing);

  const std::shared_ptr<WavRecorder> file_;
  const std::size_t backlog_;  // samples of one side
  Clock& clock_;
  const Clock::time_point origin_;

  mutable std::mutex mu_;  // held by the audio threads only to queue, by the writer only to take the queue
  std::condition_variable wake_;
  std::condition_variable closed_;
  std::deque<Block> queue_;
  std::size_t queuedLocal_ = 0, queuedRemote_ = 0;
  std::size_t localGap_ = 0, remoteGap_ = 0;  // dropped since the last block queued
  std::uint64_t dropped_ = 0;
  std::uint64_t droppedLocal_ = 0, droppedRemote_ = 0;  // not yet logged
  bool closing_ = false;
  Clock::time_point stoppedAt_;  // on the timeline, when finish was first called
  Clock::duration heldFor_{};  // the holds that ended
  std::optional<Clock::time_point> heldSince_;
  bool failed_ = false;
  bool fileClosed_ = false;
  bool closeReported_ = false;
  Error closeError_;
  std::function<void(const Error&)> onClosed_;

  // The writer thread's own.
  Side local_, remote_;
  std::int64_t written_ = 0;  // sample frames in the file
  log::Throttle dropLog_{std::chrono::seconds(10)};
};

}  // namespace tesk::audio
