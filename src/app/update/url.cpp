/*
 * Parses and rebuilds the absolute http and https addresses the updater fetches, and resolves
 * redirect targets. parseUrl splits a text into scheme, host, port and target, checks each part,
 * fills in the default port and makes the target start with '/'. text() rebuilds an address
 * through hostHeader, which restores the IPv6 brackets and leaves out a default port.
 * resolveLocation builds the new address and runs it through parseUrl again, so resolved addresses
 * pass the same checks.
 */
#include "app/update/url.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace tesk::app {

namespace {

// Texts longer than this are refused before any other check.
constexpr std::size_t kMaxUrl = 2048;

bool cleanText(std::string_view s) {
  // Rejects spaces, every ASCII control character and DEL. Bytes from 0x80 up pass.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c != 0x7f; });
}

bool validPort(std::string_view p) {
  // Accepts one to five digits with a value from 1 to 65535: "8443" passes, while "0" and "65536"
  // fail. The digit check runs first so that stoi is only given digits.
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int n = std::stoi(std::string(p));
  return n > 0 && n < 65536;
}

// A host name or IPv4 address, or (bracketed in the text) an IPv6 address: anything else would not
// be written back as the same address, nor be a host to ask for.
bool validHost(std::string_view h, bool bracketed) {
  auto ok = [&](unsigned char c) {
    // Inside brackets only hex digits, ':' and '.' are allowed. Elsewhere the allowed characters
    // are letters, digits, '-', '.' and '_'.
    if (bracketed) return std::isxdigit(c) || c == ':' || c == '.';
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  };
  return !h.empty() && std::all_of(h.begin(), h.end(), ok);
}

}  // namespace

std::string Url::hostHeader() const {
  // Only a bracketed host can hold ':', because validHost rejects ':' elsewhere, so a colon marks
  // an IPv6 literal that needs its brackets back.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The port is left out only when it is the scheme's default. https with 443 gives "host", and
  // https with 8443 gives "host:8443".
  bool defaultPort = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  return defaultPort ? h : h + ":" + port;
}

std::string Url::text() const { return scheme + "://" + hostHeader() + target; }

Result<Url> parseUrl(std::string_view text) {
  // Error texts quote at most the first 120 characters of the input.
  auto bad = [&](std::string_view why) {
    return fail("unusable address \"" + std::string(text.substr(0, 120)) + "\": " + std::string(why));
  };
  if (text.size() > kMaxUrl) return bad("too long");
  if (!cleanText(text)) return bad("spaces or control characters");
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("not an absolute address");
  Url u;
  u.scheme = text::toLower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return bad("scheme " + u.scheme + " is not http or https");
  std::string_view rest = text.substr(sep + 3);
  auto pathAt = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathAt);
  std::string_view target = pathAt == std::string_view::npos ? "" : rest.substr(pathAt);
  // The fragment is dropped and never becomes part of the target.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not accepted");
  std::string_view port;
  bool bracketed = !authority.empty() && authority.front() == '[';
  if (bracketed) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after the host");
      port = after.substr(1);
    }
  } else {
    // Without brackets, the last colon separates the port. With no colon, npos keeps the whole
    // authority as the host. A trailing colon leaves an empty port, which then gets the default.
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return bad("no host");
  if (!validHost(u.host, bracketed)) return bad("bad host");
  if (port.empty()) {
    u.port = u.scheme == "https" ? "443" : "80";
  } else if (!validPort(port)) {
    return bad("bad port");
  } else {
    u.port = std::string(port);
  }
  // A target that is empty or starts with '?' gets a leading '/'.
  u.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return u;
}

Result<Url> resolveLocation(const Url& base, std::string_view location) {
  if (location.empty()) return fail("redirect without a Location");
  // A location with a scheme is parsed on its own. A location starting with "//" takes the base's
  // scheme.
  if (location.find("://") != std::string_view::npos) return parseUrl(location);
  if (location.substr(0, 2) == "//") return parseUrl(base.scheme + ":" + std::string(location));
  std::string target;
  if (location.front() == '/') {
    target = std::string(location);
  } else {
    // A relative location replaces the last path segment of the base after the query is cut off.
    // For example, base "/a/b?q" with "c" gives "/a/c".
    std::string dir = base.target.substr(0, base.target.find('?'));
    target = dir.substr(0, dir.rfind('/') + 1) + std::string(location);
  }
  Url u = base;
  u.target = target;
  // Rebuilding the text and parsing it again applies the same checks to the new target, such as
  // the ban on spaces and control characters.
  return parseUrl(u.text());
}

}  // namespace tesk::app
