#pragma once
// A UDP peer address (IPv4 or IPv6 and a port), in the form the socket calls take.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesk::media {

class Endpoint {
 public:
  Endpoint() = default;
  // Numeric addresses only; SDP from the network never triggers a name look-up.
  static std::optional<Endpoint> parse(std::string_view ip, std::uint16_t port);
  static Endpoint fromSockaddr(const sockaddr* sa, socklen_t len);

  bool valid() const { return len_ != 0; }
  // 0.0.0.0 or :: (the old way of putting a call on hold).
  bool unspecified() const;
  std::uint16_t port() const;
  std::string ip() const;
  std::string toString() const;  // "1.2.3.4:5" or "[::1]:5"
  int family() const { return static_cast<int>(addr_.ss_family); }

  // The same address as a socket of `family` needs it: IPv4 becomes IPv4-mapped IPv6 for an IPv6 socket.
  Endpoint forFamily(int family) const;
  Endpoint withPort(std::uint16_t port) const;

  const sockaddr* sockaddrPtr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t sockaddrLen() const { return len_; }
  friend bool operator==(const Endpoint& a, const Endpoint& b);

 private:
  sockaddr_storage addr_{};
  socklen_t len_ = 0;
};

// True for a valid IPv4 or IPv6 address in numeric form.
bool isIpAddress(std::string_view text);

}  // namespace tesk::media
