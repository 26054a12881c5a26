#include "audio/queued_recorder.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/thread_start.hpp"

namespace tesk::audio {

Result<std::shared_ptr<QueuedRecorder>> QueuedRecorder::start(std::shared_ptr<WavRecorder> file,
                                                              std::chrono::milliseconds backlog, Clock& clock) {
  auto samples = static_cast<std::size_t>(std::max<std::int64_t>(std::int64_t{file->rate()} * backlog.count() / 1000, 1));
  std::shared_ptr<QueuedRecorder> r(new QueuedRecorder(std::move(file), samples, clock));
  // The writer keeps the recorder until the file is closed: a file still being written outlives the call
  // and whoever stopped the recording.
  auto writer = startThread([self = r] { self->run(); });
  if (!writer) return writer.error();
  writer->detach();
  return r;
}

QueuedRecorder::QueuedRecorder(std::shared_ptr<WavRecorder> file, std::size_t backlogSamples, Clock& clock)
    : file_(std::move(file)), backlog_(backlogSamples), clock_(clock), origin_(clock.now()) {
  local_.windowEnd = remote_.windowEnd = origin_ + kAheadWindow;
}

void QueuedRecorder::setOnWriteFailure(std::function<void(const Error&)> fn) {
  file_->setOnWriteFailure([this, fn = std::move(fn)](const Error& err) {
    {
      std::lock_guard lk(mu_);
      failed_ = true;
      queue_.clear();
    }
    if (fn) fn(err);
  });
}

Error QueuedRecorder::writeFailure() const { return file_->writeFailure(); }

std::uint64_t QueuedRecorder::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void QueuedRecorder::Add(std::span<const std::int16_t> local, std::span<const std::int16_t> remote) {
  if (local.empty() && remote.empty()) return;
  const auto now = clock_.now();
  Block b;
  b.local.assign(local.begin(), local.end());
  b.remote.assign(remote.begin(), remote.end());
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (closing_ || failed_) return;
    b.at = onTimelineLocked(now);
    // Each side on its own: a side whose queue is full loses this block, and owes the file its silence.
    auto admit = [&](std::vector<std::int16_t>& samples, std::size_t& queued, std::size_t& gap,
                     std::uint64_t& unlogged) {
      if (queued + samples.size() <= backlog_) {
        queued += samples.size();
        return;
      }
      gap += samples.size();
      dropped_ += samples.size();
      unlogged += samples.size();
      samples.clear();
    };
    const std::size_t before = queuedLocal_ + queuedRemote_;
    admit(b.local, queuedLocal_, localGap_, droppedLocal_);
    admit(b.remote, queuedRemote_, remoteGap_, droppedRemote_);
    if (b.local.empty() && b.remote.empty()) return;
    b.localGap = std::exchange(localGap_, 0);
    b.remoteGap = std::exchange(remoteGap_, 0);
    // The writer hears of the first block of a batch, and of a queue that reaches half its room.
    const std::size_t after = queuedLocal_ + queuedRemote_;
    wake = queue_.empty() || (before < backlog_ && after >= backlog_);
    queue_.push_back(std::move(b));
  }
  if (wake) wake_.notify_one();
}

void QueuedRecorder::setHeld(bool held) {
  const auto now = clock_.now();
  std::lock_guard lk(mu_);
  if (held == heldSince_.has_value()) return;
  if (held) {
    heldSince_ = now;
  } else {
    heldFor_ += now - *heldSince_;
    heldSince_.reset();
  }
}

Clock::time_point QueuedRecorder::onTimelineLocked(Clock::time_point t) const {
  return (heldSince_ ? std::min(t, *heldSince_) : t) - heldFor_;
}

void QueuedRecorder::run() {
  std::deque<Block> batch;
  for (;;) {
    std::optional<Clock::time_point> stoppedAt;
    {
      std::unique_lock lk(mu_);
      wake_.wait(lk, [&] { return !queue_.empty() || closing_; });
      // Blocks are written together: a few wake-ups and writes a second instead of one per block and side.
      wake_.wait_for(lk, kBatchPeriod, [&] { return closing_ || queuedLocal_ + queuedRemote_ >= backlog_; });
      batch.swap(queue_);
      queuedLocal_ = queuedRemote_ = 0;
      if (closing_) stoppedAt = stoppedAt_;
    }
    write(batch, stoppedAt);
    batch.clear();
    if (stoppedAt) break;
    reportDrops(false);
  }
  reportDrops(true);
  Error err = file_->Close();
  std::function<void(const Error&)> onClosed;
  {
    std::lock_guard lk(mu_);
    fileClosed_ = true;
    closeError_ = err;
    onClosed = std::move(onClosed_);
  }
  closed_.notify_all();
  if (!onClosed) return;
  Error failed = file_->writeFailure();
  onClosed(failed ? failed : err);
}

std::int64_t QueuedRecorder::samplesUntil(Clock::time_point t) const {
  return std::chrono::duration_cast<std::chrono::microseconds>(t - origin_).count() * file_->rate() / 1000000;
}

std::int64_t QueuedRecorder::reach(const Side& side) const { return written_ + std::ssize(side.pending); }

std::int64_t QueuedRecorder::samplesOf(std::chrono::milliseconds d) const { return file_->rate() * d.count() / 1000; }

// The samples that a side owes take their places on its timeline, but not in the file: it already holds as many.
void QueuedRecorder::append(Side& side, std::span<const std::int16_t> samples) {
  const auto paid = static_cast<std::size_t>(std::min<std::int64_t>(side.owed, std::ssize(samples)));
  side.owed -= static_cast<std::int64_t>(paid);
  side.pending.insert(side.pending.end(), samples.begin() + static_cast<std::ptrdiff_t>(paid), samples.end());
  side.end += std::ssize(samples);
}

void QueuedRecorder::appendSilence(Side& side, std::int64_t n) {
  const std::int64_t paid = std::min(side.owed, n);
  side.owed -= paid;
  side.pending.insert(side.pending.end(), static_cast<std::size_t>(n - paid), 0);
  side.end += n;
}

void QueuedRecorder::place(Side& side, std::span<const Piece> pieces) {
  for (std::size_t i = 0; i < pieces.size();) {
    // The pieces that came together are one block of the device: it was made just before its last piece came.
    std::size_t j = i + 1;
    while (j < pieces.size() && pieces[j].at - pieces[j - 1].at <= kTogether) ++j;
    std::int64_t n = 0;
    for (std::size_t k = i; k < j; ++k) n += static_cast<std::int64_t>(pieces[k].dropped + pieces[k].samples.size());
    const Clock::time_point at = pieces[j - 1].at;
    const std::int64_t from = reach(side);
    // So much earlier than the block ends what this side has had: a gap, kept as silence.
    const std::int64_t gap = samplesUntil(at) - n - side.end;
    if (gap > samplesOf(kGapTolerance)) appendSilence(side, gap);
    for (std::size_t k = i; k < j; ++k) {
      appendSilence(side, static_cast<std::int64_t>(pieces[k].dropped));
      append(side, pieces[k].samples);
    }
    keepUp(side, at, from);
    i = j;
  }
}

// Real audio cannot come before it is made: a side ahead of the clock runs fast or handed over old audio. Its
// lead goes where it grew: from the start of the window it stood through, or, at once, from the start of the
// block that took it further ahead than any device's rhythm explains, keeping that block's newest audio.
void QueuedRecorder::keepUp(Side& side, Clock::time_point at, std::int64_t blockFrom) {
  const std::int64_t lead = side.end - samplesUntil(at);
  side.lowestLead = std::min(side.lowestLead, lead);
  std::int64_t cut = 0, from = side.windowFrom;
  if (lead > samplesOf(kFarAhead)) {
    cut = lead;
    from = blockFrom;
  } else if (at < side.windowEnd) {
    return;
  } else if (side.lowestLead > samplesOf(kAheadTolerance)) {
    cut = side.lowestLead;
  }
  if (cut > 0) {
    // What the file already has is paid off by the next samples.
    const auto first = static_cast<std::size_t>(std::clamp<std::int64_t>(from - written_, 0, std::ssize(side.pending)));
    const auto n = std::min(static_cast<std::size_t>(cut), side.pending.size() - first);
    const auto begin = side.pending.begin() + static_cast<std::ptrdiff_t>(first);
    side.pending.erase(begin, begin + static_cast<std::ptrdiff_t>(n));
    side.owed += cut - static_cast<std::int64_t>(n);
    side.end -= cut;
  }
  side.lowestLead = INT64_MAX;
  side.windowEnd = at + kAheadWindow;
  side.windowFrom = reach(side);
}

// Everything that waited goes to the file in one write: a file that fell behind catches up at once. Only what
// both sides have reached is written; the rest waits for the other side, or for the end.
void QueuedRecorder::write(std::deque<Block>& batch, std::optional<Clock::time_point> stoppedAt) {
  Clock::time_point latest = origin_;
  std::vector<Piece> local, remote;
  for (const Block& b : batch) {
    if (b.localGap > 0 || !b.local.empty()) local.push_back({b.localGap, b.local, b.at});
    if (b.remoteGap > 0 || !b.remote.empty()) remote.push_back({b.remoteGap, b.remote, b.at});
    latest = std::max(latest, b.at);
  }
  place(local_, local);
  place(remote_, remote);
  // Judged by the blocks' own times, so that where a block lands never depends on when the writer woke. At the
  // end both sides reach the timeline at the stop, whatever came last (stalled devices, a far end that stopped
  // sending, both sides silent): the file is as long as the call less its holds. A side a little ahead keeps
  // its lead.
  std::int64_t upTo = samplesUntil(latest) - samplesOf(kSilentSide);
  if (stoppedAt) {
    const std::int64_t stop = samplesUntil(*stoppedAt);
    const std::int64_t shorter = std::min(local_.end, remote_.end), longer = std::max(local_.end, remote_.end);
    upTo = std::max({shorter, stop, std::min(longer, stop + samplesOf(kAheadTolerance))});
  }
  // A second of silence at a time: an hour on hold is written as it is made, never held in memory at once.
  for (bool more = true; more;) {
    more = false;
    for (Side* s : {&local_, &remote_}) {
      if (s->end < upTo) appendSilence(*s, std::min(upTo - s->end, samplesOf(std::chrono::seconds(1))));
      more = more || s->end < upTo;
    }
    writePaired();
  }
}

void QueuedRecorder::writePaired() {
  const std::size_t k = std::min(local_.pending.size(), remote_.pending.size());
  if (k == 0) return;
  file_->Add(std::span(local_.pending).first(k), std::span(remote_.pending).first(k));
  written_ += static_cast<std::int64_t>(k);
  local_.pending.erase(local_.pending.begin(), local_.pending.begin() + static_cast<std::ptrdiff_t>(k));
  remote_.pending.erase(remote_.pending.begin(), remote_.pending.begin() + static_cast<std::ptrdiff_t>(k));
}

void QueuedRecorder::reportDrops(bool closing) {
  std::uint64_t local, remote;
  {
    std::lock_guard lk(mu_);
    if (droppedLocal_ == 0 && droppedRemote_ == 0) return;
    // Held back, the counts go on adding up for the next record.
    if (!closing && !dropLog_.pass()) return;
    local = std::exchange(droppedLocal_, 0);
    remote = std::exchange(droppedRemote_, 0);
  }
  const auto ms = [rate = std::max(file_->rate(), 1)](std::uint64_t samples) { return samples * 1000 / rate; };
  log::warn("gravação: o arquivo não acompanha, áudio descartado da gravação", "microfone_ms", ms(local),
            "remoto_ms", ms(remote));
}

void QueuedRecorder::finish(std::function<void(const Error&)> onClosed) {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
    stoppedAt_ = onTimelineLocked(clock_.now());
    onClosed_ = std::move(onClosed);
  }
  wake_.notify_all();
}

Error QueuedRecorder::Close() {
  finish(nullptr);
  std::unique_lock lk(mu_);
  closed_.wait(lk, [&] { return fileClosed_; });
  if (std::exchange(closeReported_, true)) return {};
  return closeError_;
}

}  // namespace tesk::audio
