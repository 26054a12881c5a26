/*
 * Parses and prints SIP, SIPS and tel URIs and keeps other schemes as opaque text. Uri::parse
 * splits off the scheme. For sip and sips it then reads the userinfo up to the first '@', host and
 * port through parseHostPort, parameters after ';' through Params::parse, and headers after '?'.
 * checkEscapes checks each part for forbidden bytes and malformed %XX escapes. appendTo rebuilds
 * the text from the stored fields with escapes as parsed, and unescape and formEscape convert
 * between raw bytes and percent-encoding.
 */
#include "sip/uri.hpp"

#include <algorithm>
#include <charconv>

namespace tesk::sip {
namespace {

bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isHex(char c) noexcept { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) noexcept {
  if (isDigit(c)) return c - '0';
  // Valid only after isHex. OR with 0x20 folds 'A'-'F' to lower case, so 'B' gives 11.
  return (c | 0x20) - 'a' + 10;
}

bool isSchemeChar(char c) noexcept { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }
bool isHostChar(char c) noexcept { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_'; }

// Bytes a URI never holds unescaped: controls, blanks, quotes, angle brackets and the delimiters of a list.
bool isUriChar(char c) noexcept {
  // Compares as unsigned, so bytes of 0x80 and above count as outside the range and are refused.
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '`' && c != '{' &&
         c != '}' && c != '|' && c != '^';
}

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

Error checkEscapes(std::string_view s, std::string_view what) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!isUriChar(s[i])) return fail("invalid character in URI " + std::string(what));
    // A '%' needs two hex digits after it. In "a%4" the '%' is at index 1 of 3, so i + 2 >= size
    // and the escape is refused.
    if (s[i] == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) {
      return fail("invalid escape in URI " + std::string(what));
    }
  }
  return {};
}

Error parseHeaders(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  size_t start = 0;
  // Loops while start <= size, so a trailing '&' yields one last empty part. That part is skipped,
  // like an empty part between two '&'.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view part = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      if (name.empty()) return fail("URI header without a name");
      // A header without '=' gets an empty value, so "a&b=1" yields ("a", "") and ("b", "1").
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      out.emplace_back(std::string(name), std::string(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return {};
}

}  // namespace

Error parseHostPort(std::string_view text, std::string& host, std::optional<uint16_t>& port) {
  std::string_view portText;
  bool hasPort = false;
  // Inside the brackets only hex digits, colons and dots are allowed, and at least one colon is
  // required.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 reference");
    std::string_view v6 = text.substr(1, close - 1);
    if (v6.empty() || v6.find(':') == std::string_view::npos ||
        !std::all_of(v6.begin(), v6.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; })) {
      return fail("invalid IPv6 reference");
    }
    host = std::string(v6);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid text after IPv6 reference");
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {
    // Without brackets the first colon splits host from port. "a:1:2" gives the port text "1:2",
    // which then fails as a port.
    size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (name.empty()) return fail("missing host");
    if (!std::all_of(name.begin(), name.end(), isHostChar)) {
      return fail("invalid host \"" + std::string(name) + "\"");
    }
    host = std::string(name);
    if (colon != std::string_view::npos) {
      portText = text.substr(colon + 1);
      hasPort = true;
    }
  }
  // Cleared before any port is read, so a host without a port leaves it empty even when the caller
  // passed a value.
  port.reset();
  if (hasPort) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // "65536" parses but exceeds 65535 and is refused. "" and "5060x" are refused by the empty and
    // end checks, and more than five digits are refused outright.
    if (portText.empty() || portText.size() > 5 || ec != std::errc() || end != portText.data() + portText.size() ||
        value > 65535) {
      return fail("invalid port \"" + std::string(portText) + "\"");
    }
    port = static_cast<uint16_t>(value);
  }
  return {};
}

Result<Uri> Uri::parse(std::string_view text) {
  size_t colon = text.find(':');
  // A colon at position 0 means an empty scheme.
  if (colon == std::string_view::npos || colon == 0) return fail("invalid URI: missing scheme");
  std::string_view scheme = text.substr(0, colon);
  if (!isAlpha(scheme.front()) || !std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) {
    return fail("invalid URI scheme");
  }
  Uri uri;
  uri.scheme = lowerCopy(scheme);
  std::string_view rest = text.substr(colon + 1);
  if (rest.empty()) return fail("invalid URI: nothing after the scheme");

  // The number runs to the first ';', and the rest is parameters: "tel:+123;phone-context=x" gives
  // user "+123".
  if (uri.scheme == "tel") {
    size_t semi = rest.find(';');
    uri.user = std::string(rest.substr(0, semi));
    if (uri.user.empty()) return fail("invalid tel URI: missing number");
    if (auto e = checkEscapes(uri.user, "number")) return e;
    if (semi != std::string_view::npos) {
      auto params = Params::parse(rest.substr(semi + 1));
      if (!params) return params.error().wrap("invalid tel URI");
      uri.params = std::move(params.value());
    }
    return uri;
  }
  if (!uri.isSip()) {
    // For any other scheme, the whole remainder is kept verbatim once it passes the byte check.
    if (auto e = checkEscapes(rest, "")) return e;
    uri.opaque = std::string(rest);
    return uri;
  }

  // A user part cannot hold an unescaped '@', so the first one ends it.
  size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    // The first ':' in the userinfo splits user from password. An empty password still sets
    // hasPassword, so "sip:a:@h" prints back with its colon.
    size_t pw = userinfo.find(':');
    std::string_view user = userinfo.substr(0, pw);
    if (user.empty()) return fail("invalid URI: empty user");
    if (auto e = checkEscapes(user, "user")) return e;
    uri.user = std::string(user);
    if (pw != std::string_view::npos) {
      std::string_view password = userinfo.substr(pw + 1);
      if (auto e = checkEscapes(password, "password")) return e;
      uri.password = std::string(password);
      uri.hasPassword = true;
    }
    rest = rest.substr(at + 1);
  }
  // Host and port end at the first ';' or '?'. "sip:h;lr?X=1" gives host "h", parameter text "lr"
  // and header text "X=1"; text starting with '?' has no parameters.
  size_t end = rest.find_first_of(";?");
  if (auto e = parseHostPort(rest.substr(0, end), uri.host, uri.port)) return e.wrap("invalid URI");
  if (end == std::string_view::npos) return uri;
  rest = rest.substr(end);
  size_t question = rest.find('?');
  if (rest.front() == ';') {
    // question - 1 because paramText starts one byte past the ';'.
    std::string_view paramText = rest.substr(1, question == std::string_view::npos ? std::string_view::npos
                                                                                     : question - 1);
    if (auto e = checkEscapes(paramText, "parameters")) return e;
    auto params = Params::parse(paramText);
    if (!params) return params.error().wrap("invalid URI");
    uri.params = std::move(params.value());
  }
  if (question != std::string_view::npos) {
    std::string_view headerText = rest.substr(question + 1);
    if (auto e = checkEscapes(headerText, "headers")) return e;
    if (auto e = parseHeaders(headerText, uri.headers)) return e.wrap("invalid URI");
  }
  return uri;
}

Uri Uri::sip(std::string_view user, std::string_view host, std::optional<uint16_t> port) {
  Uri uri;
  uri.scheme = "sip";
  uri.user = std::string(user);
  uri.host = std::string(host);
  uri.port = port;
  return uri;
}

std::string Uri::hostPort() const {
  std::string out;
  // Any colon marks an IPv6 host, which parseHostPort stored without brackets, so the brackets are
  // added back here.
  if (host.find(':') != std::string::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

void Uri::appendTo(std::string& out) const {
  out += scheme;
  out += ':';
  if (!isSip()) {
    // tel prints the number and its parameters; any other non-SIP scheme prints its opaque text.
    if (scheme == "tel") {
      out += user;
      params.appendTo(out);
    } else {
      out += opaque;
    }
    return;
  }
  // The '@' appears only with a user, so a password without a user is not printed.
  if (!user.empty()) {
    out += user;
    if (hasPassword) {
      out += ':';
      out += password;
    }
    out += '@';
  }
  out += hostPort();
  params.appendTo(out);
  // Headers print in stored order, and a header parsed without '=' comes back as "name=".
  for (size_t i = 0; i < headers.size(); ++i) {
    out += i == 0 ? '?' : '&';
    out += headers[i].first;
    out += '=';
    out += headers[i].second;
  }
}

std::string Uri::str() const {
  std::string out;
  out.reserve(64);
  appendTo(out);
  return out;
}

std::string Uri::shortForm() const {
  std::string out = isSecure() ? "sips:" : "sip:";
  if (!user.empty()) {
    out += user;
    out += '@';
  }
  out += hostPort();
  return out;
}

std::string Uri::userUnescaped() const { return unescape(user); }

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it. "%41" becomes 'A', while "%4" and "%zz"
    // are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char c : s) {
    // Unreserved bytes pass through, a blank becomes '+', and every other byte, '+' included,
    // becomes %XX: "a b+" gives "a+b%2B".
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Going through unsigned char makes a byte such as 0xE9 split into the digits E and 9 rather
      // than a negative index.
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace tesk::sip
