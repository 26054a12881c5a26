#pragma once
// The few address forms the updater follows: absolute http(s) addresses and redirect targets.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tesk::app {

struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, at least "/"

  std::string hostHeader() const;
  std::string text() const;
};

// Parses an absolute http or https address; any other scheme, user info, spaces or control characters fail.
Result<Url> parseUrl(std::string_view text);

// The address a redirect's Location header points to, relative to the address that answered.
Result<Url> resolveLocation(const Url& base, std::string_view location);

}  // namespace tesk::app
