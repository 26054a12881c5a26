#include "base/stderr_queue.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tesk {
namespace {

// At most this much text waits for the output; a stalled output is not worth unbounded memory.
constexpr size_t kQueueLimitBytes = 1 << 20;

// Writes queued texts to standard error on a thread of its own. Never destroyed: at exit the thread
// may still be blocked on a stalled output, and it must find its queue in place.
class Writer {
 public:
  static Writer& instance() {
    static Writer* writer = new Writer;
    return *writer;
  }

  void push(std::string text) {
    std::lock_guard lk(mu_);
    if (!started_ && !start()) {
      noteDropLocked();
      return;
    }
    if (!queue_.empty() && queuedBytes_ + text.size() > kQueueLimitBytes) {
      noteDropLocked();
      return;
    }
    queuedBytes_ += text.size();
    queue_.push_back({std::move(text), unreportedDrops_});
    unreportedDrops_ = 0;
    work_.notify_one();
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, limit, [&] { return idleLocked(); });
  }

  uint64_t dropped() {
    std::lock_guard lk(mu_);
    return dropped_;
  }

 private:
  struct Item {
    std::string text;
    uint64_t dropsBefore;  // messages dropped between the previous item and this one
  };

  bool start() {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      return false;  // no thread to spare: the next text tries again
    }
    started_ = true;
    return true;
  }

  void noteDropLocked() {
    ++dropped_;
    ++unreportedDrops_;
    work_.notify_one();
  }

  void run() {
    // A closed standard error must end a write with an error, not end the program.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    for (;;) {
      Item item{};
      uint64_t dropsAfter = 0;
      {
        std::unique_lock lk(mu_);
        work_.wait(lk, [&] { return !queue_.empty() || unreportedDrops_ > 0; });
        if (!queue_.empty()) {
          item = std::move(queue_.front());
          queue_.pop_front();
        } else {
          dropsAfter = std::exchange(unreportedDrops_, 0);  // the drops came last: say so now
        }
        writing_ = true;
      }
      if (item.dropsBefore > 0) writeAll(dropNote(item.dropsBefore));
      writeAll(item.text);
      if (dropsAfter > 0) writeAll(dropNote(dropsAfter));
      {
        std::lock_guard lk(mu_);
        writing_ = false;
        queuedBytes_ -= item.text.size();
        if (idleLocked()) idle_.notify_all();
      }
    }
  }

  static std::string dropNote(uint64_t count) {
    return "----- " + std::to_string(count) + " messages dropped, the output was too slow -----\n";
  }

  bool idleLocked() const { return queue_.empty() && !writing_ && (unreportedDrops_ == 0 || !started_); }

  static void writeAll(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the output is gone; the text goes nowhere
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool started_ = false;
  uint64_t dropped_ = 0;
  uint64_t unreportedDrops_ = 0;
};

// Writes what is still queued at a normal exit, without waiting long for a stalled output.
struct FlushAtExit {
  ~FlushAtExit() { Writer::instance().flush(std::chrono::milliseconds(300)); }
} gFlushAtExit;

}  // namespace

void writeToStderr(std::string text) { Writer::instance().push(std::move(text)); }

bool flushStderr(std::chrono::milliseconds limit) { return Writer::instance().flush(limit); }

uint64_t stderrDropped() { return Writer::instance().dropped(); }

}  // namespace tesk
