/*
 * Writes SIP traffic to standard error while a process-wide switch is on, with SDES keys hidden.
 * traceMessage checks the switch, formatTrace adds a header line and a final newline, and
 * maskSdesKeys rewrites only lines beginning with "a=crypto:". Output goes through the stderr
 * queue shared with the log, so flushTrace and traceDropped report on that queue, log records
 * included.
 */
#include "sip/trace.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/stderr_queue.hpp"
#include "base/text.hpp"

namespace tesk::sip {
namespace {

// Relaxed ordering: the flag guards no other data, so a thread may see a change slightly late
// without harm.
std::atomic<bool> gTrace{false};

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY|2^20|1:4;inline:KEY2 KDR=1" keeps all but KEY and KEY2.
void appendMaskedCryptoLine(std::string& out, std::string_view line) {
  constexpr std::string_view kInline = "inline:";
  // The lowered copy is used only to find "inline:" regardless of case; the offsets found in it
  // are applied to the original line.
  const std::string lower = text::toLower(line);
  size_t pos = 0;
  for (;;) {
    size_t at = lower.find(kInline, pos);
    if (at == std::string::npos) break;
    size_t keyStart = at + kInline.size();
    // The key ends at the first "|", ";", whitespace or line end. For "inline:KEY|2^20|1:4", only
    // KEY becomes "****".
    size_t keyEnd = line.find_first_of("|; \t\r\n", keyStart);
    if (keyEnd == std::string_view::npos) keyEnd = line.size();
    // Copies everything from the previous stop through "inline:" itself, so suite, lifetime, MKI
    // and parameters survive.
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
  // ASCII-only lowering for a quick pre-check; a message with no "a=crypto:" anywhere is copied
  // whole without being split into lines.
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
    // The end is set past the '\n' so each line is copied with its ending; a last line without one
    // runs to the end of the message.
    end = end == std::string_view::npos ? message.size() : end + 1;
    std::string_view line = message.substr(pos, end - pos);
    // Only a line starting with the attribute is masked; "a=crypto:" appearing in the middle of a
    // line is left as is.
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
  // The byte count is that of the unmasked message; masking can change the length, since "****"
  // replaces keys of any size.
  out += std::to_string(message.size());
  out += " bytes) -----\n";
  out += maskSdesKeys(message);
  // Ensures the next trace header starts on a line of its own.
  if (message.empty() || message.back() != '\n') out += '\n';
  return out;
}

void traceMessage(Direction direction, std::string_view transport, std::string_view peer,
                  std::string_view message) {
  if (!traceEnabled()) return;
  writeToStderr(formatTrace(direction, transport, peer, message));
}

bool flushTrace(std::chrono::milliseconds limit) { return flushStderr(limit); }

uint64_t traceDropped() { return stderrDropped(); }

}  // namespace tesk::sip
