#pragma once
// The far end of a test as a plain UDP socket: sends SIP text, and sees every datagram, retransmissions
// included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tesk::sip::testing {

class RawUdpPeer {
 public:
  RawUdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawUdpPeer() { ::close(fd_); }
  RawUdpPeer(const RawUdpPeer&) = delete;
  RawUdpPeer& operator=(const RawUdpPeer&) = delete;

  std::uint16_t port() const { return port_; }

  void sendTo(std::uint16_t port, const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Answers go back to where the last datagram came from.
  void reply(const std::string& text) { sendTo(lastFrom_, text); }

  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    lastFrom_ = ntohs(from.sin_port);
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Everything that arrives until nothing more comes for quiet.
  std::vector<std::string> drain(std::chrono::milliseconds quiet) {
    std::vector<std::string> out;
    while (auto m = receive(quiet)) out.push_back(*m);
    return out;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t lastFrom_ = 0;
};

}  // namespace tesk::sip::testing
