#pragma once
// SIP, SIPS and tel URIs (RFC 3261 19.1, RFC 3966). Other schemes are kept as opaque text so that a
// request with such a Request-URI can still be read and answered.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "sip/header.hpp"

namespace tesk::sip {

struct Uri {
  std::string scheme;  // lower case: "sip", "sips", "tel" or another scheme
  // sip/sips: user and password as written (escapes kept); tel: the telephone number.
  std::string user;
  std::string password;
  bool hasPassword = false;
  std::string host;  // without the brackets of an IPv6 reference; empty for tel and opaque URIs
  std::optional<uint16_t> port;
  Params params;  // ";transport=tcp;lr"
  std::vector<std::pair<std::string, std::string>> headers;  // "?Replaces=...&Subject=..." as written
  std::string opaque;  // everything after "scheme:" for schemes other than sip, sips and tel

  // Parses a URI; the scheme is matched case-insensitively.
  static Result<Uri> parse(std::string_view text);
  // Shorthand for a sip URI.
  static Uri sip(std::string_view user, std::string_view host, std::optional<uint16_t> port = std::nullopt);

  bool isSip() const noexcept { return scheme == "sip" || scheme == "sips"; }
  bool isSecure() const noexcept { return scheme == "sips"; }

  // The whole URI.
  std::string str() const;
  void appendTo(std::string& out) const;
  // "sip:user@host:port": scheme "sips" for sips and "sip" otherwise, the port only when set, no parameters
  // or headers; without a user there is no at sign.
  std::string shortForm() const;
  // "host" or "host:port", IPv6 hosts in brackets.
  std::string hostPort() const;
  // The user part with %XX escapes resolved.
  std::string userUnescaped() const;

  friend bool operator==(const Uri&, const Uri&) = default;
};

// Reads "host", "host:port" or "[v6]:port" (host stored without brackets).
Error parseHostPort(std::string_view text, std::string& host, std::optional<uint16_t>& port);

// Resolves %XX escapes; malformed escapes are kept as written.
std::string unescape(std::string_view s);
// Writes every byte outside A-Z, a-z, 0-9 and "-._~" as %XX with upper-case digits, and a blank as "+".
std::string formEscape(std::string_view s);

}  // namespace tesk::sip
