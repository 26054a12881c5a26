/*
 * Sends and receives SIP over one bound UDP socket. UdpEndpoint binds the socket, keeps a receive
 * loop running and sends datagrams. Each peer is a light UdpFlow that shares the endpoint. Each
 * incoming datagram that is not blank is traced and handed to the hooks' onMessage, together with
 * a flow back to its sender. The completion lambdas hold shared_from_this, so a shared_ptr must
 * own the endpoint before bind or sendTo is called.
 */
#include "sip/udp_transport.hpp"

namespace tesk::sip {
namespace {

using udp = asio::ip::udp;

// The local address a datagram to peer leaves from, when the socket is bound to the any-address.
asio::ip::address routeSource(const asio::ip::address& peer) {
  // Connecting a UDP socket sends nothing; it only makes the system choose a route, whose local
  // address is then read back. The port just completes the endpoint. On any failure the loopback
  // address of the peer's family is returned.
  boost::system::error_code ec;
  udp::socket probe(asio::system_executor{});
  probe.open(peer.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) probe.connect(udp::endpoint(peer, 9), ec);
  if (ec) return peer.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                              : asio::ip::address(asio::ip::address_v6::loopback());
  return probe.local_endpoint(ec).address();
}

class UdpFlow final : public Flow {
 public:
  UdpFlow(std::shared_ptr<UdpEndpoint> ep, NetAddress peer) : ep_(std::move(ep)), peer_(std::move(peer)) {}

  Transport transport() const override { return Transport::Udp; }
  NetAddress local() const override {
    auto l = ep_->local();
    // A socket bound to the any-address has no single local IP. The source address toward this
    // peer is looked up once and cached in the mutable source_.
    if (l.ip.is_unspecified()) {
      if (!source_) source_ = routeSource(peer_.ip);
      l.ip = *source_;
    }
    return l;
  }
  NetAddress remote() const override { return peer_; }
  void send(std::string bytes, SendDone done) override {
    traceTraffic(true, *this, bytes);
    ep_->sendTo(peer_, std::move(bytes), std::move(done));
  }
  void close() override {}  // the socket belongs to the user agent, not to one peer
  bool open() const override { return ep_->bound(); }

 private:
  std::shared_ptr<UdpEndpoint> ep_;
  NetAddress peer_;
  mutable std::optional<asio::ip::address> source_;
};

}  // namespace

Error UdpEndpoint::bind(const asio::ip::address& ip, std::uint16_t port) {
  boost::system::error_code ec;
  udp::endpoint at(ip, port);
  socket_.open(at.protocol(), ec);
  if (!ec) socket_.bind(at, ec);
  if (ec) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    // Closes a half-opened socket, so bound() stays false after a failed bind.
    return netFailure("listen udp " + joinHostPort(ip.to_string(), port) + ": " + netReason(ec), ec,
                      std::to_string(port));
  }
  // The receive loop starts only once bind has succeeded.
  receive();
  return {};
}

NetAddress UdpEndpoint::local() const {
  boost::system::error_code ec;
  auto e = socket_.local_endpoint(ec);
  return {e.address(), e.port()};
}

FlowPtr UdpEndpoint::flowTo(NetAddress peer) { return std::make_shared<UdpFlow>(shared_from_this(), std::move(peer)); }

void UdpEndpoint::sendTo(const NetAddress& peer, std::string bytes, Flow::SendDone done) {
  // A closed or never-bound socket fails the send at once through done.
  if (!socket_.is_open()) {
    if (done) done(fail("udp socket closed"));
    return;
  }
  // The bytes move into a shared string that the completion lambda holds, since async_send_to
  // needs the buffer alive until it completes.
  auto data = std::make_shared<std::string>(std::move(bytes));
  socket_.async_send_to(asio::buffer(*data), udp::endpoint(peer.ip, peer.port),
                        [self = shared_from_this(), data, peer, done = std::move(done)](
                            boost::system::error_code ec, std::size_t) {
                          if (done) done(ec ? netError("send udp", peer.ip, ec) : Error());
                        });
}

void UdpEndpoint::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void UdpEndpoint::receive() {
  socket_.async_receive_from(asio::buffer(buf_), sender_,
                             [self = shared_from_this(), this](boost::system::error_code ec, std::size_t n) {
                               // An aborted operation or a closed socket stops the loop, so
                               // close() ends receiving.
                               if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
                               if (!ec) {
                                 // Copies the datagram out of buf_ before the next receive reuses
                                 // that buffer.
                                 std::string data(buf_.data(), n);
                                 // Datagrams of line breaks only are keep-alives.
                                 if (data.find_first_not_of("\r\n \t") != std::string::npos) {
                                   // A new UdpFlow is made for every datagram, holding the
                                   // sender's address so that replies go back to it.
                                   auto flow = flowTo({sender_.address(), sender_.port()});
                                   traceTraffic(false, *flow, data);
                                   hooks_.onMessage(std::move(data), flow);
                                 }
                               }
                               // An ICMP error reported on the socket does not end it.
                               if (socket_.is_open()) receive();
                             });
}

}  // namespace tesk::sip
