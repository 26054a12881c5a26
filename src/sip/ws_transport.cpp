// SIP over WebSocket (WS and WSS): subprotocol "sip", path "/", one SIP message per WebSocket message.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "sip/transport_flow.hpp"
#include "sip/parser.hpp"
#include "sip/transport_stream.hpp"

namespace tesk::sip {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

class WsFlow final : public ConnectionFlow {
 public:
  WsFlow(Transport t, FlowHooks hooks, std::shared_ptr<ByteStream> stream)
      : ConnectionFlow(t, std::move(hooks)), ws_(std::move(*stream)) {}

  // Sets the stream's options, runs the client handshake, and calls done exactly once: with this
  // flow once it is open and reading, or with an error after the socket is closed.
  void handshake(const ConnectRequest& req, std::function<void(Result<FlowPtr>)> done) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = req.timeout;
    // No idle timeout and no pings, so an open connection with no traffic is never ended from this
    // side.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set(http::field::sec_websocket_protocol, "sip"); }));
    // A longer message makes the read fail, which ends the flow through finish().
    ws_.read_message_max(kMaxMessageSize);
    ws_.text(true);
    // A port equal to the transport's default is given to joinHostPort as 0 for the Host value of
    // the handshake.
    auto port = req.to.port == defaultPort(transport()) ? 0 : req.to.port;
    ws_.async_handshake(res_, joinHostPort(req.host, port), "/",
                        [self = shared(), this, ip = req.to.ip, done = std::move(done)](boost::system::error_code ec) {
                          if (ec) {
                            ws_.next_layer().close();
                            return done(netError("websocket handshake", ip, ec));
                          }
                          // The server must answer with the sip subprotocol; any other answer or
                          // none is refused like a failed handshake.
                          if (!boost::iequals(res_[http::field::sec_websocket_protocol], "sip")) {
                            ws_.next_layer().close();
                            return done(fail("websocket handshake " + ip.to_string() +
                                             ": the server did not accept the sip subprotocol"));
                          }
                          boost::system::error_code e1, e2;
                          auto l = ws_.next_layer().socket().local_endpoint(e1);
                          auto r = ws_.next_layer().socket().remote_endpoint(e2);
                          // opened() comes before readMore() and done(), so the flow already
                          // reports itself open when its first read callback checks open() and
                          // when the caller gets it.
                          opened({l.address(), l.port()}, {r.address(), r.port()});
                          readMore();
                          done(FlowPtr(self));
                        });
  }

 protected:
  // Each write's outcome goes back to the base through wrote(); a failure carries the peer's
  // address.
  void write(const std::string& bytes) override {
    ws_.async_write(asio::buffer(bytes), [self = shared(), this](boost::system::error_code ec, std::size_t) {
      wrote(ec ? netError("write", remote().ip, ec) : Error());
    });
  }
  void closeSocket() override { ws_.next_layer().close(); }

 private:
  std::shared_ptr<WsFlow> shared() { return std::static_pointer_cast<WsFlow>(shared_from_this()); }

  // Reads one WebSocket message at a time and passes it on as one SIP message, then reads again
  // while the flow is still open.
  void readMore() {
    ws_.async_read(buf_, [self = shared(), this](boost::system::error_code ec, std::size_t) {
      if (ec) {
        // A close from the peer ends the flow as ConnectionClosed; every other read error ends it
        // as a network error.
        finish(ec == websocket::error::closed ? fail(ErrorKind::ConnectionClosed, "connection closed by peer") : netError("read", remote().ip, ec));
        return;
      }
      std::string message = beast::buffers_to_string(buf_.data());
      // The buffer is emptied after each message, so the next read starts with it empty.
      buf_.consume(buf_.size());
      // Messages of only CR and LF, such as keep-alives, and empty ones are dropped.
      if (message.find_first_not_of("\r\n") != std::string::npos) received(std::move(message));
      if (open()) readMore();
    });
  }

  websocket::stream<ByteStream> ws_;
  websocket::response_type res_;
  beast::flat_buffer buf_;
};

}  // namespace

void connectWebSocket(asio::io_context& io, ConnectRequest req, FlowHooks hooks,
                      std::function<void(Result<FlowPtr>)> done) {
  openByteStream(io, req, [req, hooks = std::move(hooks), done = std::move(done)](
                              Result<std::shared_ptr<ByteStream>> stream) mutable {
    if (!stream) return done(stream.error());
    auto flow = std::make_shared<WsFlow>(req.transport, std::move(hooks), *stream);
    flow->handshake(req, std::move(done));
  });
}

}  // namespace tesk::sip
