/*
 * Owns one non-blocking, close-on-exec UDP descriptor. bind tries a dual-stack IPv6 socket first
 * and falls back to IPv4, and sendTo converts each destination to the socket's family before
 * sending.
 */
#include "media/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tesk::media {

// The old descriptor is closed before taking over, and the source is left at -1, so only one
// object ever closes a descriptor.
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    family_ = o.family_;
    o.fd_ = -1;
  }
  return *this;
}

void UdpSocket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UdpSocket> UdpSocket::bind(std::uint16_t port) {
  UdpSocket s;
  s.fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd_ >= 0) {
    int off = 0;
    ::setsockopt(s.fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    s.family_ = AF_INET6;
    if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    // A taken port is reported as it is; any other IPv6 bind failure closes the socket and retries
    // over IPv4.
    if (errno == EADDRINUSE) return systemError("udp bind", std::to_string(port), errno);
    s.reset();
  } else if (errno != EAFNOSUPPORT) {
    return systemError("udp socket", "", errno);  // out of descriptors or memory: IPv4 fares no better
  }
  // Reached when the system has no IPv6 or the IPv6 bind failed for a reason other than a taken
  // port.
  s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd_ < 0) return systemError("udp socket", "", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  s.family_ = AF_INET;
  if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return systemError("udp bind", std::to_string(port), errno);
  }
  return s;
}

std::uint16_t UdpSocket::localPort() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // Reports 0 when the socket's name cannot be read, for example on a closed socket.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&a), len).port();
}

void UdpSocket::sendTo(const Endpoint& to, std::span<const std::uint8_t> data) const {
  if (fd_ < 0 || !to.valid()) return;
  // A destination that cannot be expressed in the socket's family is dropped; sendto's result is
  // ignored, as for any best-effort send.
  Endpoint dest = to.forFamily(family_);
  if (dest.family() != family_) return;  // an IPv6 peer on an IPv4-only system
  ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, dest.sockaddrPtr(), dest.sockaddrLen());
}

}  // namespace tesk::media
