#pragma once
// Host and port handling for the SIP server, and the local address toward it.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "config/settings.hpp"

namespace tesk::phone {

struct HostPort {
  std::string host;
  int64_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
  friend std::ostream& operator<<(std::ostream& o, const HostPort& hp) { return o << hp.host << " " << hp.port; }
};

// "sip:host:port", "[v6]:port", "host" -> host and port; the default port when no port can be split off.
HostPort splitHostPort(std::string_view text, int64_t defaultPort);
// The port written after the host when no server can have it (empty, not a number, 0 or above 65535), as
// written; none when the text names a usable port or no port at all. Such a port is the user's slip: it is
// refused, never replaced by the default port (which would reach some other server).
std::optional<std::string> unusablePort(std::string_view text);
// What the user must correct when the account's domain or outbound proxy names an unusable port; empty when
// neither does.
std::string accountPortProblem(const config::Account& account);
// The transport's well-known port; the transport is already in lower case.
int64_t defaultPort(std::string_view transport);
// The host of the account's domain, without a port.
std::string domainHost(std::string_view domain);
// The account's domain as the host part of a URI: "host", "host:port", "[v6]" or "[v6]:port", without a scheme.
std::string domainHostPort(std::string_view domain);
// host:port with an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, int64_t port);
// What the agent binds to when no route toward the server is found.
inline constexpr std::string_view kNoRouteAddress = "127.0.0.1";

// The local address of the route toward host:port (2 s limit, or sooner when ctx ends). A server on this
// computer gives a loopback address, which is a route all the same. Without one, why: the name server did not
// answer, the name does not exist, or no route leads there.
Result<std::string> routeLocalIP(std::string_view host, int64_t port, const Context& ctx = Context::background());
// The same with kNoRouteAddress standing in for a missing route.
std::string localIPFor(std::string_view host, int64_t port);

}  // namespace tesk::phone
