#pragma once
// The UDP side of a user agent: one socket for sending and receiving, a datagram per message.
#include <array>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>

#include "sip/transport_flow.hpp"

namespace tesk::sip {

class UdpEndpoint : public std::enable_shared_from_this<UdpEndpoint> {
 public:
  UdpEndpoint(asio::io_context& io, FlowHooks hooks) : socket_(io), hooks_(std::move(hooks)) {}

  Error bind(const asio::ip::address& ip, std::uint16_t port);
  bool bound() const { return socket_.is_open(); }
  NetAddress local() const;
  // A flow that sends to the peer from this socket.
  FlowPtr flowTo(NetAddress peer);
  void sendTo(const NetAddress& peer, std::string bytes, Flow::SendDone done);
  void close();

 private:
  void receive();

  asio::ip::udp::socket socket_;
  FlowHooks hooks_;
  asio::ip::udp::endpoint sender_;
  std::array<char, 65536> buf_{};
};

}  // namespace tesk::sip
