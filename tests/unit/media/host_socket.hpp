#pragma once
// A UDP socket bound to one IPv4 loopback address: a sender on another host than the far end (127.0.0.2 and so
// on), where every other socket of a test sends from 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>

#include "media/endpoint.hpp"

namespace tesk::media::testing {

class HostSocket {
 public:
  explicit HostSocket(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind to " << address;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;
  ~HostSocket() { ::close(fd_); }

  int fd() const { return fd_; }
  std::uint16_t localPort() const { return port_; }
  // `to` an IPv4 endpoint.
  void sendTo(const Endpoint& to, std::span<const std::uint8_t> data) const {
    ::sendto(fd_, data.data(), data.size(), 0, to.sockaddrPtr(), to.sockaddrLen());
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tesk::media::testing
