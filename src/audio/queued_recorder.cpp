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
    : file_(std::move(file)), backlog_(backlogSamples), clock_(clock), origin_(clock.now()) {}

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
  Block b;
  b.at = clock_.now();
  b.local.assign(local.begin(), local.end());
  b.remote.assign(remote.begin(), remote.end());
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (closing_ || failed_) return;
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

void QueuedRecorder::run() {
  std::deque<Block> batch;
  for (;;) {
    bool last;
    {
      std::unique_lock lk(mu_);
      wake_.wait(lk, [&] { return !queue_.empty() || closing_; });
      // Blocks are written together: a few wake-ups and writes a second instead of one per block and side.
      wake_.wait_for(lk, kBatchPeriod, [&] { return closing_ || queuedLocal_ + queuedRemote_ >= backlog_; });
      batch.swap(queue_);
      queuedLocal_ = queuedRemote_ = 0;
      last = closing_;
    }
    write(batch, last);
    batch.clear();
    if (last) break;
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

void QueuedRecorder::place(Side& side, std::size_t dropped, std::span<const std::int16_t> samples,
                           Clock::time_point at) {
  side.pending.insert(side.pending.end(), dropped, 0);
  side.end += static_cast<std::int64_t>(dropped);
  if (samples.empty()) return;
  const auto n = static_cast<std::int64_t>(samples.size());
  const std::int64_t tolerance = file_->rate() * kGapTolerance.count() / 1000;
  // The block's last sample was made just before it came: so much earlier ends what this side has had.
  const std::int64_t gap = samplesUntil(at) - n - side.end;
  if (gap > tolerance) {
    side.pending.insert(side.pending.end(), static_cast<std::size_t>(gap), 0);
    side.end += gap;
  }
  side.pending.insert(side.pending.end(), samples.begin(), samples.end());
  side.end += n;
}

// Everything that waited goes to the file in one write: a file that fell behind catches up at once. Only what
// both sides have reached is written; the rest waits for the other side, or for the end.
void QueuedRecorder::write(std::deque<Block>& batch, bool last) {
  Clock::time_point latest = origin_;
  for (const Block& b : batch) {
    place(local_, b.localGap, b.local, b.at);
    place(remote_, b.remoteGap, b.remote, b.at);
    latest = std::max(latest, b.at);
  }
  // Judged by the blocks' own times, so that where a block lands never depends on when the writer woke.
  const std::int64_t silentBefore = samplesUntil(latest) - file_->rate() * kSilentSide.count() / 1000;
  for (Side* s : {&local_, &remote_}) {
    std::int64_t upTo = last ? std::max(local_.end, remote_.end) : silentBefore;
    if (s->end < upTo) {
      s->pending.insert(s->pending.end(), static_cast<std::size_t>(upTo - s->end), 0);
      s->end = upTo;
    }
  }
  const std::size_t k = std::min(local_.pending.size(), remote_.pending.size());
  if (k == 0) return;
  file_->Add(std::span(local_.pending).first(k), std::span(remote_.pending).first(k));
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
