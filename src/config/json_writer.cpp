// A small JSON writer: nlohmann's dump escapes differently and folds empty lists onto one line
// differently from the settings file's layout.
#include <cstdint>

#include "config/json.hpp"

namespace tesk::config {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  // Positions past the end read as 0, which fails every range test, so a sequence cut off by the
  // end of the text gives 0.
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned c = at(k);
    return c >= lo && c <= hi;
  };
  unsigned c = at(0);
  // The lower bound 0xC2 rejects the overlong two-byte forms that could only encode ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // After E0 the second byte must be at least A0, which rejects overlong three-byte forms.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  // After F0 the second byte must be at least 0x90 to reject overlong four-byte forms, and after
  // F4 (below) at most 0x8F, so nothing exceeds U+10FFFF.
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // i advances by 1 for ASCII and stray bytes and by the full sequence length n otherwise.
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Kept out of the raw text so the JSON can sit inside HTML and script without harm.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {  // stray byte: the replacement character keeps the output valid UTF-8
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // n == 3 guarantees that s[i + 1] and s[i + 2] exist.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void writeValue(std::string& out, const Document& v, int depth);

template <class Items, class WriteItem>
void writeContainer(std::string& out, const Document& container, const Items& items, char open, char close,
                    int depth, WriteItem item) {
  out += open;
  // An empty object or list is written on one line as {} or [] with no inner newline.
  if (container.empty()) {
    out += close;
    return;
  }
  bool first = true;
  for (const auto& it : items) {
    // Every item goes on its own line, indented two spaces per level, so {"a":1} at depth 0
    // becomes "{", then "  \"a\": 1", then "}" on three lines.
    out += first ? "\n" : ",\n";
    first = false;
    out.append(static_cast<std::size_t>(depth + 1) * 2, ' ');
    item(it);
  }
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += close;
}

void writeValue(std::string& out, const Document& v, int depth) {
  switch (v.type()) {
    case Document::value_t::object:
      writeContainer(out, v, v.items(), '{', '}', depth, [&](const auto& kv) {
        writeString(out, kv.key());
        out += ": ";
        writeValue(out, kv.value(), depth + 1);
      });
      break;
    case Document::value_t::array:
      // For arrays the value itself is iterated, so it is passed both as the container and as its
      // items.
      writeContainer(out, v, v, '[', ']', depth, [&](const Document& e) { writeValue(out, e, depth + 1); });
      break;
    case Document::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      break;
    case Document::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Document::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Document::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Document::value_t::number_float:
      // Floats use the library's own formatting; the integer cases above use std::to_string.
      out += v.dump();
      break;
    default:  // null, discarded, binary
      out += "null";
      break;
  }
}

}  // namespace

std::string writeDocument(const Document& doc) {
  std::string out;
  // The reserve is only a capacity hint, and larger documents grow past it. The result ends at the
  // closing bracket with no trailing newline.
  out.reserve(4096);
  writeValue(out, doc, 0);
  return out;
}

}  // namespace tesk::config
