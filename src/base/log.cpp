/*
 * Formats and emits log records. write drops records below the minimum level and formats the rest
 * as one line. It then hands the line to the installed sink, holding the mutex, or, when no sink
 * is set, adds a line break and queues it for standard error. The level is atomic, so filtering
 * takes no lock. The mutex keeps setSink from swapping the function while a line is being
 * delivered.
 */
#include "base/log.hpp"

#include "base/stderr_queue.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tesk::log {

namespace {

std::mutex sinkMu;
std::function<void(const std::string&)> sinkFn;
std::atomic<Level> minLevel{Level::Info};

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Values are quoted when a reader could not tell where they end.
bool needsQuoting(std::string_view v) {
  // An empty value is quoted so it shows as "" instead of vanishing after the '='.
  if (v.empty()) return true;
  for (unsigned char c : v) {
    // A space, a control byte, '=' or '"' would let a reader take the value as ended or as another
    // key; bytes above 0x7f (UTF-8) stay unquoted.
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

std::string quote(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become hex escapes: a byte 0x01 is written as \x01.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string timestampNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string formatLine(std::string_view timestamp, Level level, std::string_view msg,
                       const std::vector<Attr>& attrs) {
  std::string line;
  line.append(timestamp).append(" ").append(levelName(level)).append(" ").append(msg);
  for (const auto& a : attrs) {
    line.append(" ").append(a.key).append("=");
    line.append(needsQuoting(a.value) ? quote(a.value) : a.value);
  }
  return line;
}

void write(Level level, std::string_view msg, std::vector<Attr> attrs) {
  // The levels are spaced by 4 and compared as ints, so Debug (-4) is dropped while the minimum is
  // Info (0).
  if (static_cast<int>(level) < static_cast<int>(minLevel.load())) return;
  std::string line = formatLine(timestampNow(), level, msg, attrs);
  std::lock_guard lk(sinkMu);
  if (sinkFn) {
    sinkFn(line);
    return;
  }
  line += '\n';
  writeToStderr(std::move(line));
}

void setSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(sinkMu);
  sinkFn = std::move(sink);
}

void setMinLevel(Level level) { minLevel = level; }

}  // namespace tesk::log
