/*
 * Builds and inspects socket addresses held in a sockaddr_storage, with len_ as the only mark of
 * validity (0 means invalid). Parsing tries IPv4 first, then IPv6, and all accessors branch on the
 * stored family. forFamily and withPort return modified copies instead of changing the endpoint.
 */
#include "media/endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tesk::media {

std::optional<Endpoint> Endpoint::parse(std::string_view ip, std::uint16_t port) {
  // "[::1]" is accepted as "::1", the bracketed form used when a port follows.
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  // Text that long cannot be a numeric address, and this keeps the empty case away from inet_pton.
  if (ip.empty() || ip.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string text(ip);
  Endpoint e;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.addr_);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    e.len_ = sizeof(sockaddr_in);
    return e;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.addr_);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    e.len_ = sizeof(sockaddr_in6);
    return e;
  }
  return std::nullopt;
}

Endpoint Endpoint::fromSockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  // A length of zero or one larger than the storage leaves an invalid endpoint instead of a
  // partial copy.
  if (len > 0 && static_cast<std::size_t>(len) <= sizeof(e.addr_)) {
    std::memcpy(&e.addr_, sa, len);
    e.len_ = len;
  }
  return e;
}

bool Endpoint::unspecified() const {
  if (family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&addr_)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (family() == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(&addr_)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 0 && a.s6_addr[13] == 0 && a.s6_addr[14] == 0 && a.s6_addr[15] == 0;
  }
  return false;
}

std::uint16_t Endpoint::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr_)->sin6_port);
  return 0;
}

std::string Endpoint::ip() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr_)->sin_addr, buf, sizeof buf);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr_)->sin6_addr, buf, sizeof buf);
  }
  // An unknown family gives an empty string because buf starts zeroed.
  return buf;
}

std::string Endpoint::toString() const {
  if (family() == AF_INET6) return "[" + ip() + "]:" + std::to_string(port());
  return ip() + ":" + std::to_string(port());
}

Endpoint Endpoint::forFamily(int fam) const {
  // Only IPv4 to IPv6 changes anything; every other pair, IPv6 for an IPv4 socket included,
  // returns the endpoint unchanged.
  if (fam != AF_INET6 || family() != AF_INET) return *this;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr_);
  Endpoint e;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.addr_);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = 0xFF;
  v6->sin6_addr.s6_addr[11] = 0xFF;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  e.len_ = sizeof(sockaddr_in6);
  return e;
}

Endpoint Endpoint::withPort(std::uint16_t p) const {
  Endpoint e = *this;
  // An invalid endpoint matches neither family and comes back unchanged.
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&e.addr_)->sin_port = htons(p);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&e.addr_)->sin6_port = htons(p);
  return e;
}

bool operator==(const Endpoint& a, const Endpoint& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.addr_);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.addr_);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.family() == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.addr_);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.addr_);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  // Two invalid endpoints compare equal. For IPv6 only port and address bytes count, not scope or
  // flow fields.
  return !a.valid() && !b.valid();
}

// parse strips brackets, so bracketed text is rejected here explicitly.
bool isIpAddress(std::string_view text) { return Endpoint::parse(text, 0).has_value() && !text.starts_with('['); }

}  // namespace tesk::media
