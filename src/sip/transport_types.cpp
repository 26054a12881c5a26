/*
 * Maps Transport values to and from their lower- and upper-case names, gives each its default port
 * and reliability and security flags, and formats host and port pairs.
 */
#include "sip/transport_types.hpp"

#include <algorithm>
#include <cctype>

namespace tesk::sip {

std::optional<Transport> parseTransport(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char keeps tolower defined for bytes above 0x7f.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "udp") return Transport::Udp;
  if (lower == "tcp") return Transport::Tcp;
  if (lower == "tls") return Transport::Tls;
  if (lower == "ws") return Transport::Ws;
  if (lower == "wss") return Transport::Wss;
  return std::nullopt;
}

std::string_view transportName(Transport t) {
  switch (t) {
    case Transport::Udp: return "udp";
    case Transport::Tcp: return "tcp";
    case Transport::Tls: return "tls";
    case Transport::Ws: return "ws";
    case Transport::Wss: return "wss";
  }
  // Reached only with a value outside the enumerators, which falls back to the UDP name.
  return "udp";
}

std::string_view viaTransportName(Transport t) {
  switch (t) {
    case Transport::Udp: return "UDP";
    case Transport::Tcp: return "TCP";
    case Transport::Tls: return "TLS";
    case Transport::Ws: return "WS";
    case Transport::Wss: return "WSS";
  }
  return "UDP";
}

std::uint16_t defaultPort(Transport t) {
  switch (t) {
    case Transport::Tls: return 5061;
    case Transport::Ws: return 80;
    case Transport::Wss: return 443;
    // Udp and Tcp both land here.
    default: return 5060;
  }
}

bool isReliable(Transport t) { return t != Transport::Udp; }
bool isSecure(Transport t) { return t == Transport::Tls || t == Transport::Wss; }

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  // A host with a colon and no leading bracket is taken as a bare IPv6 literal. "::1" with port
  // 5060 gives "[::1]:5060", while "[::1]" is left as written.
  bool v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  if (port != 0) out += ":" + std::to_string(port);
  return out;
}

}  // namespace tesk::sip
