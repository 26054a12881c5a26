#pragma once
// The process-wide structured logger: "YYYY/MM/DD HH:MM:SS LEVEL message key=value ..." on standard error.
// Records below INFO are dropped. No secret is ever passed here.
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tesk::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
  std::string key;
  std::string value;
};

// Formats one record as a line (without the line break); exposed for tests.
std::string formatLine(std::string_view timestamp, Level level, std::string_view msg,
                       const std::vector<Attr>& attrs);

void write(Level level, std::string_view msg, std::vector<Attr> attrs);

// Replaces where whole lines go (tests capture them); an empty function restores standard error.
void setSink(std::function<void(const std::string& line)> sink);
void setMinLevel(Level level);

inline std::string toValue(const std::string& s) { return s; }
inline std::string toValue(std::string_view s) { return std::string(s); }
inline std::string toValue(const char* s) { return s ? s : ""; }
inline std::string toValue(const Error& e) { return e ? e.text() : "<nil>"; }
inline std::string toValue(bool b) { return b ? "true" : "false"; }
template <typename T>
  requires std::is_arithmetic_v<T>
std::string toValue(T v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

namespace detail {
inline void collect(std::vector<Attr>&) {}
template <typename V, typename... Rest>
void collect(std::vector<Attr>& out, std::string_view key, V&& value, Rest&&... rest) {
  out.push_back({std::string(key), toValue(std::forward<V>(value))});
  collect(out, std::forward<Rest>(rest)...);
}
}  // namespace detail

// log::warn("registro falhou", "tentativa", n, "err", err)
template <typename... KV>
void record(Level level, std::string_view msg, KV&&... kv) {
  std::vector<Attr> attrs;
  detail::collect(attrs, std::forward<KV>(kv)...);
  write(level, msg, std::move(attrs));
}
template <typename... KV>
void debug(std::string_view msg, KV&&... kv) { record(Level::Debug, msg, std::forward<KV>(kv)...); }
template <typename... KV>
void info(std::string_view msg, KV&&... kv) { record(Level::Info, msg, std::forward<KV>(kv)...); }
template <typename... KV>
void warn(std::string_view msg, KV&&... kv) { record(Level::Warn, msg, std::forward<KV>(kv)...); }
template <typename... KV>
void error(std::string_view msg, KV&&... kv) { record(Level::Error, msg, std::forward<KV>(kv)...); }

}  // namespace tesk::log
