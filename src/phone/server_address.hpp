#pragma once
// Host and port handling for the SIP server, and the local address toward it.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace tesk::phone {

struct HostPort {
  std::string host;
  int64_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
  friend std::ostream& operator<<(std::ostream& o, const HostPort& hp) { return o << hp.host << " " << hp.port; }
};

// "sip:host:port", "[v6]:port", "host" -> host and port; the default port when no port can be split off.
HostPort splitHostPort(std::string_view text, int64_t defaultPort);
// The transport's well-known port; the transport is already in lower case.
int64_t defaultPort(std::string_view transport);
// The host of the account's domain, without a port.
std::string domainHost(std::string_view domain);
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
