#include "config/lenient_text.hpp"

#include <optional>

namespace tesk::config {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence starting at `at` (Unicode table 3-7), 0 when ill-formed.
std::size_t sequenceLength(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t k) -> unsigned char {
    return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0;
  };
  const unsigned char c = byte(0);
  auto tail = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      if (!inRange(byte(k), 0x80, 0xBF)) return false;
    }
    return true;
  };
  // ASCII always has length 1, so quotes, backslashes and JSON punctuation pass through unchanged.
  if (c < 0x80) return 1;
  if (inRange(c, 0xC2, 0xDF)) return tail(1, 2) ? 2 : 0;
  if (c == 0xE0) return inRange(byte(1), 0xA0, 0xBF) && tail(2, 3) ? 3 : 0;
  if (c == 0xED) return inRange(byte(1), 0x80, 0x9F) && tail(2, 3) ? 3 : 0;
  // E0 and ED are tested first, so this range only ever sees E1 to EC, EE and EF. For example,
  // bytes C3 28 give 0 at C3 because 28 is no continuation byte.
  if (inRange(c, 0xE1, 0xEF)) return tail(1, 3) ? 3 : 0;
  if (c == 0xF0) return inRange(byte(1), 0x90, 0xBF) && tail(2, 4) ? 4 : 0;
  if (c == 0xF4) return inRange(byte(1), 0x80, 0x8F) && tail(2, 4) ? 4 : 0;
  if (inRange(c, 0xF1, 0xF3)) return tail(1, 4) ? 4 : 0;
  return 0;
}

// The code unit of a \uXXXX escape starting at `at` (the backslash), if there is one.
std::optional<unsigned> escapedUnit(std::string_view s, std::size_t at) {
  // Fewer than six bytes left gives nullopt, so a truncated escape at the end is copied as an
  // ordinary pair.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char h = s[k];
    unsigned digit = 0;
    if (h >= '0' && h <= '9') {
      digit = static_cast<unsigned>(h - '0');
    } else if (h >= 'a' && h <= 'f') {
      digit = static_cast<unsigned>(h - 'a' + 10);
    } else if (h >= 'A' && h <= 'F') {
      digit = static_cast<unsigned>(h - 'A' + 10);
    } else {
      return std::nullopt;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string lenientJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A backslash followed by a non-ASCII byte is not treated as an escape, which leaves that byte
    // to the UTF-8 check below.
    if (inString && c == '\\' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80) {
      if (auto unit = escapedUnit(text, i); unit && (isHighSurrogate(*unit) || isLowSurrogate(*unit))) {
        auto next = escapedUnit(text, i + 6);
        if (isHighSurrogate(*unit) && next && isLowSurrogate(*next)) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      out.append(text.substr(i, 2));  // any other escape, including \" and \\, is copied whole
      i += 2;
      continue;
    }
    // Escaped quotes were already consumed as pairs above, so only real string delimiters flip the
    // state.
    if (c == '"') inString = !inString;
    if (std::size_t len = sequenceLength(text, i)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

}  // namespace tesk::config
