/*
 * Parses "stun:" URLs into a host and an optional port, and filters a list down to the entries
 * that parse. parseStunUrl matches the scheme without regard to case, refuses any query, path or
 * user part, and splits a bracketed IPv6 host or a plain host from its port. It then checks that
 * the port is all decimal digits in 1–65535; stunServers runs it on each entry and logs the
 * failures.
 */
#include "media/webrtc/stun_url.hpp"

#include <charconv>

#include "base/log.hpp"
#include "media/codec.hpp"

namespace tesk::media::webrtc {
namespace {

constexpr std::string_view kScheme = "stun:";

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

Result<StunServer> parseStunUrl(std::string_view url) {
  if (!startsWithIgnoreCase(url, kScheme)) {
    auto colon = url.find(':');
    // Without any colon, find returns npos and substr takes the whole URL, so the whole text is
    // named as the scheme.
    return fail("not a STUN URL (scheme " + std::string(url.substr(0, colon)) + ")");
  }
  std::string_view rest = url.substr(kScheme.size());
  // Any '?', '/' or '@' after the scheme is refused outright rather than parsed.
  if (rest.find_first_of("?/@") != std::string_view::npos) return fail("unsupported STUN URL " + std::string(url));
  StunServer s;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 address in " + std::string(url));
    // "stun:[::1]:3479" gives host "::1" and port text "3479"; "stun:[]" leaves an empty host,
    // which is refused below.
    s.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("bad STUN URL " + std::string(url));
      port = rest.substr(1);
      if (port.empty()) return fail("empty port in " + std::string(url));
    }
  } else {
    auto colon = rest.find(':');
    s.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return fail("empty port in " + std::string(url));
    }
  }
  if (s.host.empty()) return fail("no host in " + std::string(url));
  // With no port text the struct's default 3478 stays.
  if (!port.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars must consume the whole text, so "3478x" fails, as do 0 and anything above 65535.
    if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) {
      return fail("bad port in " + std::string(url));
    }
    s.port = static_cast<std::uint16_t>(v);
  }
  return s;
}

std::vector<StunServer> stunServers(const std::vector<std::string>& urls) {
  std::vector<StunServer> out;
  for (const auto& u : urls) {
    auto s = parseStunUrl(u);
    if (s) {
      out.push_back(*s);
    } else {
      log::warn("webrtc: ICE server skipped", "url", u, "err", s.error());
    }
  }
  return out;
}

}  // namespace tesk::media::webrtc
