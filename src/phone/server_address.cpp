/*
 * Reads SIP server text as a host and a port, finds ports that no server can have, and finds the
 * local address of the route toward a server. splitHostPort and unusablePort both pass the text
 * through withoutScheme and then splitNotation, so they always agree on where the port part is.
 * splitHostPort uses the default port only when there is no port part at all. An unusable port
 * comes out as 0, and unusablePort and accountPortProblem report it to the user. routeLocalIP
 * resolves the name within a 2 s limit and asks the kernel which local address a UDP socket toward
 * each result would use.
 */
#include "phone/server_address.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/name_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <utility>

namespace tesk::phone {

namespace {

// host ":" port, IPv6 hosts in brackets; false when the text has no port part to split off.
bool splitNotation(std::string_view s, std::string_view& host, std::string_view& port) {
  // Bracketed form: "[::1]:5060" gives close at 4, host "::1" and port "5060". "[::1]" alone fails
  // because nothing follows the bracket.
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return port.find_first_of("[]") == std::string_view::npos;
  }
  auto colon = s.find(':');
  // The unbracketed form needs exactly one colon. A bare IPv6 address such as "::1" has two, so it
  // fails and is kept whole as the host. "host:" splits into an empty port.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return host.find_first_of("[]") == std::string_view::npos && port.find_first_of("[]") == std::string_view::npos;
}

// The text without blanks around it and without a leading "sip:", then "sips:", in any case (RFC 3261 19.1.4).
std::string_view withoutScheme(std::string_view input) {
  std::string_view s = text::trim(input);
  if (text::startsWithIgnoreCase(s, "sip:")) s.remove_prefix(4);
  if (text::startsWithIgnoreCase(s, "sips:")) s.remove_prefix(5);
  return s;
}

// The port's number when it is a whole decimal number from 0 to 65535.
std::optional<int64_t> portNumber(std::string_view port) {
  int64_t value = 0;
  // from_chars rejects an empty text, a sign or a blank, and reports overflow as an error. The end
  // check rejects trailing text such as "5060x".
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) return std::nullopt;
  return value;
}

}  // namespace

HostPort splitHostPort(std::string_view input, int64_t defaultPortValue) {
  std::string_view s = withoutScheme(input);
  std::string_view host, port;
  if (!splitNotation(s, host, port)) {
    // "[v6]" without a port: the brackets belong to the notation, not to the host.
    if (s.size() > 2 && s.front() == '[' && s.back() == ']' && s.find(']') == s.size() - 1) s = s.substr(1, s.size() - 2);
    return {std::string(s), defaultPortValue};
  }
  // A port part that portNumber rejects becomes 0, just like a written 0: "host:abc" gives
  // {"host", 0}.
  return {std::string(host), portNumber(port).value_or(0)};
}

std::optional<std::string> unusablePort(std::string_view text) {
  std::string_view host, port;
  if (!splitNotation(withoutScheme(text), host, port)) return std::nullopt;
  // Port 0 is refused together with everything portNumber rejects. Text with no port part yields
  // none, because the default port will apply.
  if (auto n = portNumber(port); n && *n > 0) return std::nullopt;
  return std::string(port);
}

std::string accountPortProblem(const config::Account& account) {
  const std::pair<std::string_view, std::string_view> fields[] = {{"Domínio / servidor SIP", account.Domain},
                                                                    {"Proxy de saída", account.Server}};
  // The domain is checked before the outbound proxy, and only the first problem found is reported.
  for (const auto& [label, value] : fields) {
    auto port = unusablePort(value);
    if (!port) continue;
    std::string where = "em \"" + std::string(label) + "\"";
    // "host:" has an empty port part, which gets its own message.
    if (port->empty()) return "Falta o número da porta depois de \":\" " + where + ": use uma porta de 1 a 65535";
    return "A porta " + *port + " " + where + " não existe: use uma porta de 1 a 65535";
  }
  return {};
}

int64_t defaultPort(std::string_view transport) {
  if (transport == "ws") return 80;
  if (transport == "tls") return 5061;
  if (transport == "wss") return 443;
  return 5060;
}

std::string domainHost(std::string_view domain) { return splitHostPort(domain, 0).host; }

std::string domainHostPort(std::string_view domain) {
  HostPort hp = splitHostPort(domain, 0);
  // Port 0 (none written, or unusable) leaves the bare host. An IPv6 host gets brackets so its
  // colons are not read as a port: "[::1]" becomes "::1" and then "[::1]" again.
  if (hp.port > 0) return joinHostPort(hp.host, hp.port);
  return hp.host.find(':') != std::string::npos ? "[" + hp.host + "]" : hp.host;
}

std::string joinHostPort(std::string_view host, int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

Result<std::string> routeLocalIP(std::string_view host, int64_t port, const Context& ctx) {
  constexpr auto kLimit = std::chrono::seconds(2);
  // A look-up that does not answer in time (or at all) finds no route this time.
  auto found = lookUp<std::string>(
      ctx.withTimeout(kLimit), [h = std::string(host), port]() -> Result<std::string> {
        addrinfo hints{};
        // Without a family hint, both IPv4 and IPv6 results come back. Datagram sockets alone keep
        // each address from repeating once per socket type.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        std::optional<std::string> local;
        const int rc = getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &list);
        if (rc != 0) return addressLookupError(rc, h);
        // Results are tried in the resolver's order, and the loop stops at the first one whose
        // socket reports a local address.
        for (addrinfo* ai = list; ai && !local; ai = ai->ai_next) {
          int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          if (fd < 0) continue;
          sockaddr_storage addr{};
          socklen_t len = sizeof addr;
          // Connecting a UDP socket picks the route and sends nothing.
          if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* src = addr.ss_family == AF_INET6
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr);
            if (inet_ntop(addr.ss_family, src, text, sizeof text)) local = text;
          }
          close(fd);
        }
        freeaddrinfo(list);
        if (!local) return Error(ErrorKind::System, "no route to " + h, ENETUNREACH);
        return *local;
      });
  // A caller's context that ended keeps its own error, so it is not blamed on the name server.
  if (found || ctx.done()) return found;
  // Our own limit ran out: the look-up is what did not answer.
  if (found.error().kind() == ErrorKind::NoAnswer) {
    return fail(ErrorKind::NameServerSilent, "lookup " + std::string(host) + ": the name server did not answer");
  }
  return found;
}

std::string localIPFor(std::string_view host, int64_t port) {
  // This uses the background context, so only the 2 s limit bounds the look-up.
  return routeLocalIP(host, port).valueOr(std::string(kNoRouteAddress));
}

}  // namespace tesk::phone
