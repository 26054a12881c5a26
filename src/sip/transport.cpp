/*
 * Turns network error codes into the reason words and error kinds the upper layers match, runs the
 * write queue and the one-time end shared by connection flows, and implements the transport layer.
 * The layer owns one UDP endpoint, a TCP acceptor, a map of open stream flows keyed by transport
 * and peer address, and a map of pending connects so that callers asking for the same peer at once
 * share one attempt. Flows report messages and ends through hooks that hold only a weak pointer to
 * the layer. An ended flow is removed from the map and passed on to the closed sink. After
 * close(), listen and connect fail.
 */
#include "sip/transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <cctype>
#include <set>

#include "sip/tls_context.hpp"
#include "sip/trace.hpp"
#include "sip/transport_flow.hpp"
#include "sip/udp_transport.hpp"

namespace tesk::sip {

// Known codes get fixed wording; any other code uses the library's message with its first letter
// lowered, e.g. "Permission denied" becomes "permission denied".
std::string netReason(const boost::system::error_code& ec) {
  namespace err = asio::error;
  if (ec == err::connection_refused) return "connection refused";
  if (ec == err::timed_out || ec == boost::beast::error::timeout) return "timeout";
  if (ec == err::host_unreachable) return "no route to host";
  if (ec == err::network_unreachable) return "network is unreachable";
  if (ec == err::eof || ec == err::connection_reset || ec == err::connection_aborted || ec == err::broken_pipe) {
    return "connection closed by peer";
  }
  if (ec == err::address_in_use) return "address already in use";
  if (ec == err::operation_aborted) return "operation canceled";
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Kinds are tried in order, so a timeout is NoAnswer whatever its category. Only system or generic
// errors that match no earlier case keep their numeric code and the subject; everything else
// becomes a plain failure with the text.
Error netFailure(std::string text, const boost::system::error_code& ec, std::string subject) {
  namespace err = asio::error;
  if (ec == err::timed_out || ec == boost::beast::error::timeout) return fail(ErrorKind::NoAnswer, std::move(text));
  if (ec == err::host_not_found_try_again) return fail(ErrorKind::NameServerSilent, std::move(text));
  if (ec == err::host_not_found || ec == err::no_data) return fail(ErrorKind::HostNotFound, std::move(text));
  if (ec == err::eof || ec == err::connection_reset || ec == err::connection_aborted || ec == err::broken_pipe) {
    return fail(ErrorKind::ConnectionClosed, std::move(text));
  }
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return Error(ErrorKind::System, std::move(text), ec.value(), std::move(subject));
  }
  return fail(std::move(text));
}

Error netError(std::string_view what, const asio::ip::address& host, const boost::system::error_code& ec) {
  return netFailure(std::string(what) + " " + host.to_string() + ": " + netReason(ec), ec);
}

void ConnectionFlow::opened(NetAddress local, NetAddress remote) {
  local_ = std::move(local);
  remote_ = std::move(remote);
  open_ = true;
}

// A closed flow fails done at once and traces nothing.
void ConnectionFlow::send(std::string bytes, SendDone done) {
  if (!open_) {
    if (done) done(fail("connection closed"));
    return;
  }
  traceTraffic(true, *this, bytes);
  queue_.emplace_back(std::move(bytes), std::move(done));
  // A queue of size one means nothing was being written, so this entry starts the single write
  // under way; later entries wait for wrote() to reach them.
  if (queue_.size() == 1) write(queue_.front().first);
}

// An empty queue means finish() already failed every entry, so a late completion is ignored. A
// write error ends the whole connection and fails the front entry together with the rest.
void ConnectionFlow::wrote(Error err) {
  if (queue_.empty()) return;
  if (err) {
    finish(err);
    return;
  }
  auto done = std::move(queue_.front().second);
  queue_.pop_front();
  // The next write starts before done runs: if done sent again while the queue was empty, send()
  // would start that write itself, and starting it here as well would put two writes under way.
  if (!queue_.empty()) write(queue_.front().first);
  if (done) done({});
}

void ConnectionFlow::received(std::string message) {
  traceTraffic(false, *this, message);
  if (hooks_.onMessage) hooks_.onMessage(std::move(message), shared_from_this());
}

// Runs only once. open_ is cleared first, so any send from a callback below fails at once. The
// queue is moved out before the callbacks run, so they never touch the container being walked. A
// connection that never opened fails its writes but is not reported as closed.
void ConnectionFlow::finish(Error why) {
  if (ended_) return;
  ended_ = true;
  bool wasOpen = open_;
  open_ = false;
  closeSocket();
  auto pending = std::move(queue_);
  queue_.clear();
  for (auto& [bytes, done] : pending) {
    if (done) done(why);
  }
  if (wasOpen && hooks_.onClosed) hooks_.onClosed(this, why);
}

namespace {

using tcp = asio::ip::tcp;

// The wildcard address of the peer's family, so a lazily bound UDP socket can reach that peer.
asio::ip::address anyFor(const asio::ip::address& peer) {
  return peer.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                      : asio::ip::address(asio::ip::address_v4::any());
}

class TransportLayerImpl final : public TransportLayer {
 public:
  TransportLayerImpl(asio::io_context& io, TransportConfig config, MessageSink onMessage, ClosedSink onClosed)
      : io_(io), config_(std::move(config)), onMessage_(std::move(onMessage)), onClosed_(std::move(onClosed)),
        acceptor_(io) {}

  // Transports other than UDP and TCP return no error and open nothing; a bad bind host fails
  // before anything is opened.
  Error listen(Transport t) override {
    if (closed_) return fail("transport closed");
    auto ip = bindAddress();
    if (!ip) return ip.error();
    if (t == Transport::Udp) return openUdp(*ip);
    if (t == Transport::Tcp) return openTcpListener(*ip);
    return {};
  }

  // An empty address when nothing is bound; the error code of local_endpoint is not checked.
  NetAddress listening(Transport t) const override {
    if (t == Transport::Udp) return udp_ ? udp_->local() : NetAddress{};
    boost::system::error_code ec;
    if (t == Transport::Tcp && acceptor_.is_open()) {
      auto e = acceptor_.local_endpoint(ec);
      return {e.address(), e.port()};
    }
    return {};
  }

  void connect(Transport t, NetAddress to, std::string host, ConnectDone done) override {
    if (closed_) return done(fail("transport closed"));
    if (t == Transport::Udp) {
      if (!udp_ || !udp_->bound()) {
        // Without an explicit bind address the socket's family follows the first peer.
        auto ip = config_.bindHost.empty() ? Result<asio::ip::address>(anyFor(to.ip)) : bindAddress();
        if (!ip) return done(ip.error());
        if (auto err = openUdp(*ip)) return done(err);
      }
      return done(udp_->flowTo(to));
    }
    Key key{t, to};
    if (auto it = flows_.find(key); it != flows_.end() && it->second->open()) return done(it->second);
    // first is true only when no connect to this key was pending. Every done collected here gets
    // the same result in connected().
    auto [pending, first] = connecting_.try_emplace(key);
    pending->second.push_back(std::move(done));
    if (!first) return;  // joins the connection already under way

    ConnectRequest req{t, to, std::move(host), nullptr, config_.tls, config_.connectTimeout};
    if (isSecure(t)) {
      if (!tls_) {
        auto ctx = makeClientTlsContext(config_.tls);
        // The client TLS context is made once and kept. A failure is reported through connected()
        // so that the pending entry is erased.
        if (!ctx) return connected(key, ctx.error());
        tls_ = *ctx;
      }
      req.tls = tls_;
    }
    // The strong pointer keeps the layer alive until the connect completes.
    auto finishConnect = [self = self(), key](Result<FlowPtr> r) { self->connected(key, std::move(r)); };
    if (t == Transport::Ws || t == Transport::Wss) {
      connectWebSocket(io_, std::move(req), hooks(), std::move(finishConnect));
    } else {
      connectStream(io_, std::move(req), hooks(), std::move(finishConnect));
    }
  }

  // The flow map is moved out first because closing a flow runs its hook into flowClosed(), which
  // erases from flows_. Connects still under way are not stopped here; connected() closes what
  // they produce.
  void close() override {
    if (closed_) return;
    closed_ = true;
    if (udp_) udp_->close();
    boost::system::error_code ec;
    acceptor_.close(ec);
    auto flows = std::move(flows_);
    flows_.clear();
    for (auto& [key, flow] : flows) flow->close();
  }

 private:
  struct Key {
    Transport t;
    NetAddress to;
    // Orders by transport, then by address, so a TCP and a TLS flow to the same peer are different
    // keys.
    friend bool operator<(const Key& a, const Key& b) {
      return a.t != b.t ? a.t < b.t : a.to < b.to;
    }
  };

  std::shared_ptr<TransportLayerImpl> self() {
    return std::static_pointer_cast<TransportLayerImpl>(shared_from_this());
  }

  // Messages are dropped once the layer is closed or gone; ends are still reported while the layer
  // exists.
  FlowHooks hooks() {
    std::weak_ptr<TransportLayerImpl> weak = self();
    return FlowHooks{
        [weak](std::string bytes, FlowPtr from) {
          if (auto s = weak.lock(); s && !s->closed_ && s->onMessage_) s->onMessage_(std::move(bytes), std::move(from));
        },
        [weak](const Flow* flow, Error why) {
          if (auto s = weak.lock()) s->flowClosed(flow, std::move(why));
        }};
  }

  // An empty bind host means IPv4 any, so listen() then binds IPv4 only, unlike a lazy UDP bind in
  // connect().
  Result<asio::ip::address> bindAddress() const {
    if (config_.bindHost.empty()) return asio::ip::address(asio::ip::address_v4::any());
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(config_.bindHost, ec);
    if (ec) return fail("bad bind address \"" + config_.bindHost + "\"");
    return ip;
  }

  // A bound endpoint is reused; otherwise, for instance after a failed bind, a new endpoint
  // replaces the old one.
  Error openUdp(const asio::ip::address& ip) {
    if (udp_ && udp_->bound()) return {};
    udp_ = std::make_shared<UdpEndpoint>(io_, hooks());
    return udp_->bind(ip, config_.bindPort);
  }

  // Each step runs only if the previous one succeeded. On failure the acceptor is closed so that
  // is_open() is false and a later listen can try again; the subject is the port.
  Error openTcpListener(const asio::ip::address& ip) {
    if (acceptor_.is_open()) return {};
    boost::system::error_code ec;
    tcp::endpoint at(ip, config_.bindPort);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return netFailure("listen tcp " + joinHostPort(ip.to_string(), config_.bindPort) + ": " + netReason(ec), ec,
                        std::to_string(config_.bindPort));
    }
    accept();
    return {};
  }

  // The loop re-arms after every result, errors included, and stops only when the layer or the
  // acceptor is closed. An accepted flow is keyed by its remote address, so a later connect to
  // that address reuses it; it replaces any flow already under that key.
  void accept() {
    acceptor_.async_accept([self = self()](boost::system::error_code ec, tcp::socket socket) {
      if (self->closed_ || !self->acceptor_.is_open()) return;
      if (!ec) {
        auto flow = adoptAcceptedTcp(std::move(socket), self->hooks());
        self->flows_[Key{Transport::Tcp, flow->remote()}] = flow;
      }
      self->accept();
    });
  }

  // Waiters are moved out and the entry erased before they run, so a waiter that connects again
  // starts fresh. A flow that arrives after close() is closed and reported as a failure.
  void connected(const Key& key, Result<FlowPtr> r) {
    auto waiters = std::move(connecting_[key]);
    connecting_.erase(key);
    if (r && closed_) {
      (*r)->close();
      r = fail("transport closed");
    }
    if (r) flows_[key] = *r;
    for (auto& w : waiters) w(r);
  }

  // Search by pointer; a flow missing from the map is still passed on to the closed sink.
  void flowClosed(const Flow* flow, Error why) {
    for (auto it = flows_.begin(); it != flows_.end(); ++it) {
      if (it->second.get() == flow) {
        flows_.erase(it);
        break;
      }
    }
    if (onClosed_) onClosed_(flow, std::move(why));
  }

  asio::io_context& io_;
  TransportConfig config_;
  MessageSink onMessage_;
  ClosedSink onClosed_;
  std::shared_ptr<UdpEndpoint> udp_;
  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::map<Key, FlowPtr> flows_;
  std::map<Key, std::vector<ConnectDone>> connecting_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<TransportLayer> TransportLayer::create(asio::io_context& io, TransportConfig config,
                                                       MessageSink onMessage, ClosedSink onClosed) {
  return std::make_shared<TransportLayerImpl>(io, std::move(config), std::move(onMessage), std::move(onClosed));
}

// Nothing is traced when tracing is off or the bytes are empty or only CR and LF, such as
// keep-alive pings and their answers.
void traceTraffic(bool outgoing, const Flow& flow, std::string_view bytes) {
  if (!traceEnabled() || bytes.find_first_not_of("\r\n") == std::string_view::npos) return;
  traceMessage(outgoing ? Direction::Sent : Direction::Received, viaTransportName(flow.transport()),
               flow.remote().str(), bytes);
}

}  // namespace tesk::sip
