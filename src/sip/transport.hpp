#pragma once
// The transport layer of a user agent: one UDP socket, stream connections (TCP, TLS, WS, WSS) kept open
// and reused, and the hand-over of every received message. Everything here runs on the I/O thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sip/transport_types.hpp"

namespace tesk::sip {

namespace asio = boost::asio;

struct NetAddress {
  asio::ip::address ip;
  std::uint16_t port = 0;

  std::string str() const { return joinHostPort(ip.to_string(), port); }
  friend bool operator==(const NetAddress&, const NetAddress&) = default;
  friend bool operator<(const NetAddress& a, const NetAddress& b) {
    return a.ip != b.ip ? a.ip < b.ip : a.port < b.port;
  }
};

// What went wrong, in the words the upper layers match: "connection refused", "timeout", ...
std::string netReason(const boost::system::error_code& ec);
// A network error in the words the upper layers match: "connection refused", "timeout", ...
// The text names the operation and the host, not the port.
Error netError(std::string_view what, const asio::ip::address& host, const boost::system::error_code& ec);
// `text` with what `ec` says happened; `subject` names the port or address concerned.
Error netFailure(std::string text, const boost::system::error_code& ec, std::string subject = {});

// One path to a peer: the UDP socket with a peer address, or one connection.
class Flow : public std::enable_shared_from_this<Flow> {
 public:
  using SendDone = std::function<void(Error)>;
  virtual ~Flow() = default;

  virtual Transport transport() const = 0;
  virtual NetAddress local() const = 0;
  virtual NetAddress remote() const = 0;
  // Queues the bytes; done (optional) runs on the I/O thread when they were written or failed.
  virtual void send(std::string bytes, SendDone done = {}) = 0;
  virtual void close() = 0;
  virtual bool open() const = 0;
};
using FlowPtr = std::shared_ptr<Flow>;

struct TransportConfig {
  std::string bindHost;  // any address when empty
  std::uint16_t bindPort = 0;
  TlsSettings tls;
  // Time allowed for a connection and its TLS or WebSocket handshake.
  std::chrono::milliseconds connectTimeout{10000};
};

class TransportLayer : public std::enable_shared_from_this<TransportLayer> {
 public:
  // A received message and the flow it came on (the way back for its responses).
  using MessageSink = std::function<void(std::string bytes, FlowPtr from)>;
  // A flow that ended (the peer closed it, or it broke).
  using ClosedSink = std::function<void(const Flow* flow, Error why)>;
  using ConnectDone = std::function<void(Result<FlowPtr>)>;

  static std::shared_ptr<TransportLayer> create(asio::io_context& io, TransportConfig config, MessageSink onMessage,
                                                ClosedSink onClosed);
  virtual ~TransportLayer() = default;

  // Opens the receiving side at the bind address: the UDP socket, or the TCP listener. Other transports
  // only connect out. An error when the address cannot be bound.
  virtual Error listen(Transport t) = 0;
  // The bound UDP or TCP address, once listening.
  virtual NetAddress listening(Transport t) const = 0;
  // A flow to the address, reusing an open connection of that transport. host is the name the server
  // was asked for (certificate check, SNI, WebSocket Host).
  virtual void connect(Transport t, NetAddress to, std::string host, ConnectDone done) = 0;
  // Closes every socket; later calls fail.
  virtual void close() = 0;
};

}  // namespace tesk::sip
