#include "audio/queued_recorder.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/thread_start.hpp"

namespace tesk::audio {

Result<std::shared_ptr<QueuedRecorder>> QueuedRecorder::start(std::shared_ptr<WavRecorder> file,
                                                              std::chrono::milliseconds backlog) {
  auto samples = static_cast<std::size_t>(std::max<std::int64_t>(std::int64_t{file->rate()} * backlog.count() / 1000, 1));
  std::shared_ptr<QueuedRecorder> r(new QueuedRecorder(std::move(file), samples));
  auto writer = startThread([raw = r.get()] { raw->run(); });
  if (!writer) return writer.error();
  r->writer_ = std::move(*writer);
  return r;
}

QueuedRecorder::QueuedRecorder(std::shared_ptr<WavRecorder> file, std::size_t backlogSamples)
    : file_(std::move(file)), backlog_(backlogSamples) {}

QueuedRecorder::~QueuedRecorder() { (void)Close(); }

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
  b.local.assign(local.begin(), local.end());
  b.remote.assign(remote.begin(), remote.end());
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
    admit(b.local, queuedLocal_, localGap_, droppedLocal_);
    admit(b.remote, queuedRemote_, remoteGap_, droppedRemote_);
    if (b.local.empty() && b.remote.empty()) return;
    b.localGap = std::exchange(localGap_, 0);
    b.remoteGap = std::exchange(remoteGap_, 0);
    queue_.push_back(std::move(b));
  }
  wake_.notify_one();
}

void QueuedRecorder::run() {
  std::deque<Block> batch;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      wake_.wait(lk, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;  // closing, and everything is written
      batch.swap(queue_);
      queuedLocal_ = queuedRemote_ = 0;
    }
    write(batch);
    batch.clear();
    reportDrops(false);
  }
}

// Everything that waited goes to the file in one write: a file that fell behind catches up at once.
void QueuedRecorder::write(std::deque<Block>& batch) {
  local_.clear();
  remote_.clear();
  for (const Block& b : batch) {
    local_.insert(local_.end(), b.localGap, 0);
    local_.insert(local_.end(), b.local.begin(), b.local.end());
    remote_.insert(remote_.end(), b.remoteGap, 0);
    remote_.insert(remote_.end(), b.remote.begin(), b.remote.end());
  }
  file_->Add(local_, remote_);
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

Error QueuedRecorder::Close() {
  std::lock_guard closing(closeMu_);
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  reportDrops(true);
  return file_->Close();
}

}  // namespace tesk::audio
