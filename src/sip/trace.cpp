#include "sip/trace.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.hpp"

namespace tesk::sip {
namespace {

std::atomic<bool> gTrace{false};

// At most this much text waits for the output; a trace is a debugging aid, not worth unbounded memory.
constexpr size_t kQueueLimitBytes = 1 << 20;

// Writes queued trace texts to standard error on a thread of its own. Never destroyed: at exit the thread
// may still be blocked on a stalled output, and it must find its queue in place.
class TraceWriter {
 public:
  static TraceWriter& instance() {
    static TraceWriter* writer = new TraceWriter;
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
      return false;  // no thread to spare: the trace waits for the next message to try again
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
    return "----- SIP trace: " + std::to_string(count) + " messages dropped, the output was too slow -----\n";
  }

  bool idleLocked() const { return queue_.empty() && !writing_ && (unreportedDrops_ == 0 || !started_); }

  static void writeAll(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the output is gone; the trace goes nowhere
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
  ~FlushAtExit() { TraceWriter::instance().flush(std::chrono::milliseconds(300)); }
} gFlushAtExit;

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY|2^20|1:4;inline:KEY2 KDR=1" keeps all but KEY and KEY2.
void appendMaskedCryptoLine(std::string& out, std::string_view line) {
  constexpr std::string_view kInline = "inline:";
  const std::string lower = text::toLower(line);
  size_t pos = 0;
  for (;;) {
    size_t at = lower.find(kInline, pos);
    if (at == std::string::npos) break;
    size_t keyStart = at + kInline.size();
    size_t keyEnd = line.find_first_of("|; \t\r\n", keyStart);
    if (keyEnd == std::string_view::npos) keyEnd = line.size();
    out.append(line.substr(pos, keyStart - pos));
    out += "****";
    pos = keyEnd;
  }
  out.append(line.substr(pos));
}

}  // namespace

void setTrace(bool on) noexcept { gTrace.store(on, std::memory_order_relaxed); }
bool traceEnabled() noexcept { return gTrace.load(std::memory_order_relaxed); }

std::string maskSdesKeys(std::string_view message) {
  constexpr std::string_view kAttribute = "a=crypto:";
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto sameLetter = [&](char a, char b) { return lower(a) == lower(b); };
  if (std::search(message.begin(), message.end(), kAttribute.begin(), kAttribute.end(), sameLetter) == message.end()) {
    return std::string(message);
  }
  std::string out;
  out.reserve(message.size());
  size_t pos = 0;
  while (pos < message.size()) {
    size_t end = message.find('\n', pos);
    end = end == std::string_view::npos ? message.size() : end + 1;
    std::string_view line = message.substr(pos, end - pos);
    if (startsWithIgnoreCase(line, kAttribute)) {
      appendMaskedCryptoLine(out, line);
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

std::string formatTrace(Direction direction, std::string_view transport, std::string_view peer,
                        std::string_view message) {
  std::string out;
  out.reserve(message.size() + 96);
  out += direction == Direction::Sent ? "----- SIP sent to " : "----- SIP received from ";
  out += transport;
  out += ' ';
  out += peer;
  out += " (";
  out += std::to_string(message.size());
  out += " bytes) -----\n";
  out += maskSdesKeys(message);
  if (message.empty() || message.back() != '\n') out += '\n';
  return out;
}

void traceMessage(Direction direction, std::string_view transport, std::string_view peer,
                  std::string_view message) {
  if (!traceEnabled()) return;
  TraceWriter::instance().push(formatTrace(direction, transport, peer, message));
}

bool flushTrace(std::chrono::milliseconds limit) { return TraceWriter::instance().flush(limit); }

uint64_t traceDropped() { return TraceWriter::instance().dropped(); }

}  // namespace tesk::sip
