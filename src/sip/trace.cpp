#include "sip/trace.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tesk::sip {
namespace {
std::atomic<bool> gTrace{false};
std::mutex gWriteMu;
}  // namespace

void setTrace(bool on) noexcept { gTrace.store(on, std::memory_order_relaxed); }
bool traceEnabled() noexcept { return gTrace.load(std::memory_order_relaxed); }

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
  out += message;
  if (message.empty() || message.back() != '\n') out += '\n';
  return out;
}

void traceMessage(Direction direction, std::string_view transport, std::string_view peer,
                  std::string_view message) {
  if (!traceEnabled()) return;
  std::string text = formatTrace(direction, transport, peer, message);
  std::lock_guard lock(gWriteMu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tesk::sip
