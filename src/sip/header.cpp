/*
 * Parses, looks up and edits SIP header fields and their parameters. Name handling expands
 * single-letter compact forms through kCompact and compares names case-insensitively, so every
 * Headers look-up treats "f" and "From" alike. scanTo is the separator scanner: it skips quoted
 * strings, honouring backslash escapes, and optionally skips angle brackets. splitValues uses it
 * for commas and Params::parse for semicolons. Headers keeps an ordered vector of name/value pairs
 * and splits comma lists on reading, except for names that isSingleValueHeader lists; Params keeps
 * parameters in order and writes them back in ";name=value" form.
 */
#include "sip/header.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace tesk::sip {
namespace {

// ASCII only: every other byte is returned unchanged, so iequals does not depend on a locale.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct Compact {
  char letter;
  std::string_view full;
};
// RFC 3261 7.3.3 and the compact forms registered since.
constexpr std::array<Compact, 20> kCompact{{
    {'a', "Accept-Contact"}, {'b', "Referred-By"},      {'c', "Content-Type"},   {'d', "Request-Disposition"},
    {'e', "Content-Encoding"}, {'f', "From"},            {'i', "Call-ID"},        {'j', "Reject-Contact"},
    {'k', "Supported"},      {'l', "Content-Length"},   {'m', "Contact"},        {'n', "Identity-Info"},
    {'o', "Event"},          {'r', "Refer-To"},          {'s', "Subject"},        {'t', "To"},
    {'u', "Allow-Events"},   {'v', "Via"},               {'x', "Session-Expires"}, {'y', "Identity"},
}};

constexpr std::string_view kKnown[] = {
    "Accept", "Accept-Contact", "Accept-Encoding", "Accept-Language", "Alert-Info", "Allow", "Allow-Events",
    "Authentication-Info", "Authorization", "Call-ID", "Call-Info", "Contact", "Content-Disposition",
    "Content-Encoding", "Content-Language", "Content-Length", "Content-Type", "CSeq", "Date", "Error-Info",
    "Event", "Expires", "From", "Identity", "Identity-Info", "In-Reply-To", "Max-Forwards", "MIME-Version",
    "Min-Expires", "Min-SE", "Organization", "P-Asserted-Identity", "P-Preferred-Identity", "Path", "Priority",
    "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Require", "RAck", "Reason", "Record-Route", "Refer-To",
    "Referred-By", "Reject-Contact", "Replaces", "Reply-To", "Request-Disposition", "Require", "Retry-After",
    "Route", "RSeq", "Server", "Service-Route", "Session-Expires", "Subject", "Subscription-State", "Supported",
    "Timestamp", "To", "Unsupported", "User-Agent", "Via", "Warning", "WWW-Authenticate"};

constexpr std::string_view kSingleValue[] = {
    "WWW-Authenticate", "Authorization", "Proxy-Authenticate", "Proxy-Authorization", "Authentication-Info",
    "Date", "Retry-After", "Timestamp", "Subject", "User-Agent", "Server", "Organization"};

// The full name of a compact form, or the name itself.
std::string_view expand(std::string_view name) noexcept {
  // Only one-character names are looked up, with the letter lowered first: "V" becomes 'v' and
  // gives "Via", while an unlisted letter such as "z" comes back as it was.
  if (name.size() == 1) {
    char c = lower(name[0]);
    for (const auto& e : kCompact) {
      if (e.letter == c) return e.full;
    }
  }
  return name;
}

struct Scan {
  size_t at;          // index of the stop character, or the text's size
  bool unterminated;  // a quoted string ran to the end
};

// Finds the next `stop` at or after `from` that is outside quoted strings and, with `angles`, outside <...>.
Scan scanTo(std::string_view text, size_t from, char stop, bool angles) noexcept {
  bool inQuote = false;
  int angle = 0;
  // Inside a quote a backslash skips the next character, so \" does not close the string; a
  // backslash in the last position moves i past the end and ends the loop.
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (inQuote) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inQuote = false;
      }
    } else if (c == '"') {
      inQuote = true;
    } else if (angles && c == '<') {
      ++angle;
    } else if (angles && c == '>') {
      // An unmatched '>' is ignored, so the depth never goes negative.
      if (angle > 0) --angle;
    } else if (c == stop && angle == 0) {
      return {i, false};
    }
  }
  // No stop was found. Only an open quote is reported: an unclosed '<' merely hides every later
  // stop.
  return {text.size(), inQuote};
}

}  // namespace

bool isTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '!': case '%': case '*': case '_': case '+': case '`': case '\'': case '~':
      return true;
    default:
      return false;
  }
}

// The empty string is not a token.
bool isToken(std::string_view s) noexcept { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "l" expands to "Content-Length", then the kKnown search restores the usual spelling, so
// "call-id" gives "Call-ID".
std::string canonicalName(std::string_view name) {
  std::string_view full = expand(name);
  for (std::string_view known : kKnown) {
    if (iequals(known, full)) return std::string(known);
  }
  return std::string(full);
}

bool sameHeader(std::string_view a, std::string_view b) noexcept {
  if (iequals(a, b)) return true;
  // Two names of more than one character that differ cannot become equal by expansion. For "f"
  // against "FROM", "f" expands to "From", which matches "FROM".
  if (a.size() != 1 && b.size() != 1) return false;
  return iequals(expand(a), expand(b));
}

bool isSingleValueHeader(std::string_view name) noexcept {
  std::string_view full = expand(name);
  return std::any_of(std::begin(kSingleValue), std::end(kSingleValue),
                     [&](std::string_view n) { return iequals(n, full); });
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && text::isBlankOrLineEnd(s.front())) s.remove_prefix(1);
  while (!s.empty() && text::isBlankOrLineEnd(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitValues(std::string_view value) {
  std::vector<std::string_view> out;
  // The <= makes an empty value run once and yield nothing. For "a, <b,c>" the first part ends at
  // index 1; from index 2 the comma inside <...> is skipped, so the second part is "<b,c>", and
  // start becomes 9, which ends the loop.
  for (size_t start = 0; start <= value.size();) {
    size_t end = scanTo(value, start, ',', true).at;
    std::string_view part = trim(value.substr(start, end - start));
    if (!part.empty()) out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string unquote(std::string_view s) {
  // A lone '"' or any text without quotes at both ends is returned as it is.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
  s = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash just before the closing quote has nothing to escape and is kept literally.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// ---- Params ----

Result<Params> Params::parse(std::string_view text) {
  Params p;
  size_t i = 0;
  while (true) {
    // Angle brackets are not special here: only quotes protect a ';'.
    Scan scan = scanTo(text, i, ';', false);
    if (scan.unterminated) return fail("unterminated quoted string in parameters");
    bool last = scan.at >= text.size();
    std::string_view part = trim(text.substr(i, scan.at - i));
    // When last is set, i passes the end of the text, but the loop breaks before i is used again.
    i = scan.at + 1;
    // Empty text yields an empty Params. "a;" keeps one parameter, while "a;;b" fails at its
    // second, empty part.
    if (part.empty()) {
      // A trailing ';' is a common slip and harmless; ";;" is not a parameter list.
      if (last) break;
      return fail("empty parameter");
    }
    Param param;
    // Only the first '=' splits, so "a=b=c" gives the value "b=c".
    size_t eq = part.find('=');
    std::string_view name = trim(part.substr(0, eq));
    if (name.empty()) return fail("parameter without a name");
    for (char c : name) {
      if (text::isBlankOrLineEnd(c) || c == '"' || c == '<' || c == '>' || c == ',') {
        return fail("invalid parameter name \"" + std::string(name) + "\"");
      }
    }
    param.name = std::string(name);
    if (eq != std::string_view::npos) {
      std::string_view value = trim(part.substr(eq + 1));
      // For a quoted value only the two ends are checked, not its inner characters or escapes.
      if (!value.empty() && value.front() == '"') {
        if (value.size() < 2 || value.back() != '"') return fail("invalid quoted parameter value");
      } else if (std::any_of(value.begin(), value.end(),
                             [](char c) { return text::isBlankOrLineEnd(c) || c == '"'; })) {
        return fail("invalid value of parameter \"" + param.name + "\"");
      }
      param.value = std::string(value);
      param.hasValue = true;
    }
    p.items_.push_back(std::move(param));
    if (last) break;
  }
  return p;
}

std::optional<std::string_view> Params::get(std::string_view name) const {
  for (const auto& p : items_) {
    if (iequals(p.name, name)) return std::string_view(p.value);
  }
  return std::nullopt;
}

// Only the first match is updated; any later duplicates stay as they are.
void Params::set(std::string_view name, std::string_view value) {
  for (auto& p : items_) {
    if (iequals(p.name, name)) {
      p.value = std::string(value);
      p.hasValue = true;
      return;
    }
  }
  items_.push_back({std::string(name), std::string(value), true});
}

void Params::setFlag(std::string_view name) {
  for (auto& p : items_) {
    if (iequals(p.name, name)) {
      p.value.clear();
      p.hasValue = false;
      return;
    }
  }
  items_.push_back({std::string(name), {}, false});
}

bool Params::remove(std::string_view name) {
  auto n = std::erase_if(items_, [&](const Param& p) { return iequals(p.name, name); });
  return n > 0;
}

// Writes each parameter with a leading ';' and no blanks, and a flag without '=': parsing "a=b; c"
// and writing it back gives ";a=b;c".
void Params::appendTo(std::string& out) const {
  for (const auto& p : items_) {
    out += ';';
    out += p.name;
    if (p.hasValue) {
      out += '=';
      out += p.value;
    }
  }
}

std::string Params::str() const {
  std::string out;
  appendTo(out);
  return out;
}

// ---- Headers ----

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : items_) {
    if (sameHeader(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  // Whether to split depends on the requested name, so "Date" and any spelling of it behave the
  // same.
  bool single = isSingleValueHeader(name);
  for (const auto& h : items_) {
    if (!sameHeader(h.name, name)) continue;
    if (single) {
      out.push_back(h.value);
    } else {
      auto parts = splitValues(h.value);
      out.insert(out.end(), parts.begin(), parts.end());
    }
  }
  return out;
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  bool single = isSingleValueHeader(name);
  for (const auto& h : items_) {
    if (!sameHeader(h.name, name)) continue;
    if (single) return std::string_view(h.value);
    // A header whose value splits into nothing is passed over, and the search goes on to the next
    // header with that name.
    auto parts = splitValues(h.value);
    if (!parts.empty()) return parts.front();
  }
  return std::nullopt;
}

void Headers::append(std::string_view name, std::string_view value) {
  // The name is stored as the caller wrote it, not canonicalised; sameHeader still matches it.
  items_.push_back({std::string(name), std::string(trim(value))});
}

void Headers::prepend(std::string_view name, std::string_view value) {
  items_.insert(items_.begin(), Header{std::string(name), std::string(trim(value))});
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Header& h) { return sameHeader(h.name, name); });
  if (it == items_.end()) {
    append(name, value);
    return;
  }
  // The kept header takes the caller's spelling of the name.
  it->name = std::string(name);
  it->value = std::string(trim(value));
  // The removal starts after the kept header, so its position in the list stays the same.
  auto keep = it - items_.begin();
  items_.erase(std::remove_if(items_.begin() + keep + 1, items_.end(),
                              [&](const Header& h) { return sameHeader(h.name, name); }),
               items_.end());
}

size_t Headers::remove(std::string_view name) {
  return std::erase_if(items_, [&](const Header& h) { return sameHeader(h.name, name); });
}

bool Headers::removeFirstValue(std::string_view name) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (!sameHeader(it->name, name)) continue;
    auto parts = splitValues(it->value);
    // A header with one value or none is removed whole.
    if (parts.size() <= 1) {
      items_.erase(it);
      return true;
    }
    // Keep everything after the first value's separating comma.
    size_t from = static_cast<size_t>(parts[1].data() - it->value.data());
    it->value = std::string(trim(std::string_view(it->value).substr(from)));
    return true;
  }
  return false;
}

}  // namespace tesk::sip
