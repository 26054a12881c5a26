#pragma once
// Transport names, default ports and network addresses; free of any socket library so that every layer
// can use them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesk::sip {

enum class Transport { Udp, Tcp, Tls, Ws, Wss };

// "udp", "tcp", "tls", "ws", "wss" in any letter case.
std::optional<Transport> parseTransport(std::string_view text);
// Lower case, as in a URI's transport parameter.
std::string_view transportName(Transport t);
// Upper case, as in a Via header.
std::string_view viaTransportName(Transport t);
// The port a server listens on when its address names none.
std::uint16_t defaultPort(Transport t);
bool isReliable(Transport t);
bool isSecure(Transport t);

// "host:port" with an IPv6 host inside brackets; just the host when the port is 0.
std::string joinHostPort(std::string_view host, std::uint16_t port);

// TLS settings of a user agent, used by TLS and WSS.
struct TlsSettings {
  // The name the server's certificate must carry and that is sent in SNI; the destination's host when empty.
  std::string serverName;
  // Skips certificate and host-name verification.
  bool insecure = false;
  // Further trusted certificates (PEM) besides the system's store.
  std::string caFile;
};

}  // namespace tesk::sip
