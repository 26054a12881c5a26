#pragma once
// What every flow implementation gets from the transport layer, and the connect functions of the
// stream transports.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sip/transport.hpp"

namespace tesk::sip {

struct FlowHooks {
  TransportLayer::MessageSink onMessage;
  std::function<void(const Flow*, Error)> onClosed;
};

// The common part of the connection flows: addresses, the open state, a queue of writes with one write
// under way at a time, and the single end of the connection.
class ConnectionFlow : public Flow {
 public:
  ConnectionFlow(Transport t, FlowHooks hooks) : transport_(t), hooks_(std::move(hooks)) {}

  Transport transport() const override { return transport_; }
  NetAddress local() const override { return local_; }
  NetAddress remote() const override { return remote_; }
  bool open() const override { return open_; }
  void send(std::string bytes, SendDone done) override;
  void close() override { finish(fail("connection closed")); }

 protected:
  // Starts writing bytes; the implementation calls wrote() when done.
  virtual void write(const std::string& bytes) = 0;
  virtual void closeSocket() = 0;

  // Marks the connection usable once connected, with its two addresses.
  void opened(NetAddress local, NetAddress remote);
  void wrote(Error err);
  // A complete message from the peer.
  void received(std::string message);
  // The one way a connection ends: pending writes fail with why, the layer is told.
  void finish(Error why);

 private:
  Transport transport_;
  FlowHooks hooks_;
  NetAddress local_, remote_;
  bool open_ = false;
  bool ended_ = false;
  std::deque<std::pair<std::string, SendDone>> queue_;
};

// Writes a message that a flow sent or received to standard error when the traffic switch is on.
void traceTraffic(bool outgoing, const Flow& flow, std::string_view bytes);

struct ConnectRequest {
  Transport transport;
  NetAddress to;
  std::string host;  // the server's name as asked for
  std::shared_ptr<asio::ssl::context> tls;
  TlsSettings tlsSettings;
  std::chrono::milliseconds timeout;
};

// TCP and TLS.
void connectStream(asio::io_context& io, ConnectRequest req, FlowHooks hooks,
                   std::function<void(Result<FlowPtr>)> done);
// A TCP connection that a peer opened to our listener.
FlowPtr adoptAcceptedTcp(asio::ip::tcp::socket socket, FlowHooks hooks);
// WS and WSS.
void connectWebSocket(asio::io_context& io, ConnectRequest req, FlowHooks hooks,
                      std::function<void(Result<FlowPtr>)> done);

}  // namespace tesk::sip
