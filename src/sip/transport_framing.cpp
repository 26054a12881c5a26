#include "sip/transport_framing.hpp"

#include <cctype>
#include <charconv>

namespace tesk::sip {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::optional<std::size_t>> contentLength(std::string_view head) {
  std::optional<std::size_t> found;
  std::size_t pos = head.find('\n');  // the start line carries no header
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    std::size_t start = pos + 1;
    std::size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    pos = end;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = trim(line.substr(0, colon));
    if (!equalsNoCase(name, "content-length") && !equalsNoCase(name, "l")) continue;
    auto value = trim(line.substr(colon + 1));
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || p != value.data() + value.size()) {
      return fail("bad Content-Length \"" + std::string(value) + "\"");
    }
    if (found && *found != n) return fail("conflicting Content-Length headers");
    found = n;
  }
  return found;
}

Result<std::optional<StreamFramer::Item>> StreamFramer::next() {
  for (;;) {
    if (buf_.starts_with("\r\n\r\n")) {
      buf_.erase(0, 4);
      return std::optional<Item>(Item{Item::Kind::Ping, {}});
    }
    // A lone CRLF is a keep-alive answer; skip it once more bytes show it is not the start of a ping.
    if (buf_.size() >= 3 && buf_.starts_with("\r\n") && buf_[2] != '\r') {
      buf_.erase(0, 2);
      continue;
    }
    break;
  }
  if (buf_.starts_with("\r") || buf_.starts_with("\n")) {
    if (buf_.size() >= 4) return fail("stray line break between messages");
    return std::optional<Item>();
  }

  auto headEnd = buf_.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    if (buf_.size() > kMaxMessage) return fail("message head too long");
    return std::optional<Item>();
  }
  auto len = contentLength(std::string_view(buf_).substr(0, headEnd + 2));
  if (!len) return len.error();
  std::size_t body = len->value_or(0);  // required on streams; a missing one means no body
  std::size_t total = headEnd + 4 + body;
  if (total > kMaxMessage) return fail("message too long");
  if (buf_.size() < total) return std::optional<Item>();
  Item item{Item::Kind::Message, buf_.substr(0, total)};
  buf_.erase(0, total);
  return std::optional<Item>(std::move(item));
}

}  // namespace tesk::sip
