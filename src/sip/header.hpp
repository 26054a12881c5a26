#pragma once
// SIP header fields: the ordered header list of a message, header names (case-insensitive, compact forms)
// and ";name=value" parameter lists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tesk::sip {

// RFC 3261 token characters: letters, digits and -.!%*_+`'~.
bool isTokenChar(char c) noexcept;
bool isToken(std::string_view s) noexcept;

// Case-insensitive ASCII comparison.
bool iequals(std::string_view a, std::string_view b) noexcept;

// The full form of a header name in its usual spelling: "v" and "VIA" give "Via", "call-id" gives "Call-ID".
// Names this stack does not know are returned unchanged.
std::string canonicalName(std::string_view name);

// Whether two header names denote the same header (compact forms included).
bool sameHeader(std::string_view a, std::string_view b) noexcept;

// Headers whose single value may itself hold commas (digest challenges and credentials, dates), so their
// values are never split at commas.
bool isSingleValueHeader(std::string_view name) noexcept;

// Splits a header value at commas that are outside quoted strings and angle brackets; every part is trimmed
// and empty parts are dropped.
std::vector<std::string_view> splitValues(std::string_view value);

// Strips leading and trailing blanks (SP, HTAB, CR, LF).
std::string_view trim(std::string_view s) noexcept;

// The content of a quoted string without the quotes and with backslash escapes resolved; text that is not
// quoted is returned unchanged.
std::string unquote(std::string_view s);
// Writes text as a quoted string, escaping '"' and '\'.
std::string quote(std::string_view s);

// One ";name" or ";name=value" parameter. Values are kept as written (quoted values keep their quotes).
struct Param {
  std::string name;
  std::string value;
  bool hasValue = false;

  friend bool operator==(const Param&, const Param&) = default;
};

// An ordered parameter list with case-insensitive names.
class Params {
 public:
  // Parses the text after a header's or URI's first ';': "a=b;c;d=\"x y\"" (a trailing ';' is ignored). Fails
  // on an empty parameter or name, a blank inside an unquoted value, or an unterminated quote.
  static Result<Params> parse(std::string_view text);

  // The value of the first parameter with this name: empty for a flag parameter, nullopt when absent.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces the first parameter with this name, or appends one.
  void set(std::string_view name, std::string_view value);
  void setFlag(std::string_view name);
  // Removes every parameter with this name; tells whether one was there.
  bool remove(std::string_view name);

  const std::vector<Param>& items() const noexcept { return items_; }
  bool empty() const noexcept { return items_.empty(); }
  // ";a=b;c", empty when there are none.
  std::string str() const;
  void appendTo(std::string& out) const;

  friend bool operator==(const Params&, const Params&) = default;

 private:
  std::vector<Param> items_;
};

struct Header {
  std::string name;   // as stored: parsed messages hold canonical names, appended headers keep the caller's
  std::string value;  // trimmed, folded lines joined by one blank

  friend bool operator==(const Header&, const Header&) = default;
};

// The header fields of a message in order. Look-ups match names case-insensitively and treat a compact
// form ("f") as its full name ("From").
class Headers {
 public:
  // The raw value of the first header with this name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Every value of every header with this name in order, comma-separated lists split (except for the
  // headers of isSingleValueHeader).
  std::vector<std::string_view> values(std::string_view name) const;
  // The first value after splitting: the top Via of "Via: a, b" is "a".
  std::optional<std::string_view> first(std::string_view name) const;

  void append(std::string_view name, std::string_view value);
  void prepend(std::string_view name, std::string_view value);
  // Replaces every header with this name by one, at the place of the first (appended when there was none).
  void set(std::string_view name, std::string_view value);
  // Removes every header with this name; returns how many were removed.
  size_t remove(std::string_view name);
  // Removes the first value of the first header with this name (the top Via of a list), keeping the rest.
  bool removeFirstValue(std::string_view name);

  const std::vector<Header>& items() const noexcept { return items_; }
  std::vector<Header>& items() noexcept { return items_; }
  size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Header> items_;
};

}  // namespace tesk::sip
