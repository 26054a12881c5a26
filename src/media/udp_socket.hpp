#pragma once
// An owned UDP socket: dual-stack IPv6 where the system has it, IPv4 otherwise.
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "media/endpoint.hpp"

namespace tesk::media {

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_), family_(o.family_) { o.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  ~UdpSocket() { reset(); }

  // Binds to every local address on `port` (0: any free port).
  static Result<UdpSocket> bind(std::uint16_t port);

  int fd() const { return fd_; }
  int family() const { return family_; }
  std::uint16_t localPort() const;
  // Best effort, never blocks: a full buffer or an unreachable peer loses the datagram.
  void sendTo(const Endpoint& to, std::span<const std::uint8_t> data) const;
  void reset();

 private:
  int fd_ = -1;
  int family_ = 0;
};

}  // namespace tesk::media
