/*
 * Builds a ByteStream over either a plain TCP socket or a TLS stream, both behind the same read,
 * write and socket interface. openByteStream connects with a deadline, then for secure transports
 * prepares the TLS connection and runs the client handshake under a second deadline. Every outcome
 * reaches done as a stream or an error.
 */
#include "sip/transport_stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sip/tls_context.hpp"

namespace tesk::sip {
namespace {

using tcp = asio::ip::tcp;

class PlainImpl final : public ByteStream::Impl {
 public:
  explicit PlainImpl(tcp::socket s) : s_(std::move(s)) {}
  ByteStream::executor_type executor() override { return s_.get_executor(); }
  tcp::socket& socket() override { return s_; }
  void readSome(asio::mutable_buffer b, ByteStream::IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void writeSome(std::vector<asio::const_buffer> b, ByteStream::IoHandler h) override {
    s_.async_write_some(b, std::move(h));
  }

 private:
  tcp::socket s_;
};

class TlsImpl final : public ByteStream::Impl {
 public:
  // ctx_ is declared before s_, so the context is built first and destroyed last, outliving the
  // stream that uses it.
  TlsImpl(tcp::socket s, std::shared_ptr<asio::ssl::context> ctx) : ctx_(std::move(ctx)), s_(std::move(s), *ctx_) {}
  ByteStream::executor_type executor() override { return s_.get_executor(); }
  tcp::socket& socket() override { return s_.next_layer(); }
  void readSome(asio::mutable_buffer b, ByteStream::IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  // The first non-empty buffer is written, e.g. {"", header, body} writes only the header; the
  // handler's byte count tells the caller how much went out.
  void writeSome(std::vector<asio::const_buffer> b, ByteStream::IoHandler h) override {
    // TLS writes one buffer at a time.
    asio::const_buffer first;
    for (auto& x : b) {
      if (x.size() > 0) {
        first = x;
        break;
      }
    }
    s_.async_write_some(first, std::move(h));
  }
  asio::ssl::stream<tcp::socket>& tls() { return s_; }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<tcp::socket> s_;
};

// Closes the socket when the time is up, so that the pending connect or handshake ends.
struct Deadline {
  // The handler captures this and the socket by reference, so both must outlive it; the callers
  // keep them in shared pointers. A cancel makes ec non-zero, so nothing is closed. expired tells
  // a time-out from other failures, since closing the socket makes the pending operation fail as
  // aborted.
  asio::steady_timer timer;
  bool expired = false;
  Deadline(asio::io_context& io, std::chrono::milliseconds d, tcp::socket& s) : timer(io, d) {
    timer.async_wait([this, &s](boost::system::error_code ec) {
      if (ec) return;
      expired = true;
      boost::system::error_code ignored;
      s.close(ignored);
    });
  }
};

}  // namespace

std::shared_ptr<ByteStream> plainByteStream(tcp::socket socket) {
  return std::make_shared<ByteStream>(std::make_unique<PlainImpl>(std::move(socket)));
}

void openByteStream(asio::io_context& io, const ConnectRequest& req,
                    std::function<void(Result<std::shared_ptr<ByteStream>>)> done) {
  // Shared so that the connect handler keeps the socket and its deadline alive.
  auto socket = std::make_shared<tcp::socket>(io);
  auto deadline = std::make_shared<Deadline>(io, req.timeout, *socket);
  const std::string what = "connect " + std::string(transportName(req.transport));
  socket->async_connect(tcp::endpoint(req.to.ip, req.to.port), [&io, req, socket, deadline, what,
                                                               done = std::move(done)](
                                                                  boost::system::error_code ec) mutable {
    if (ec) {
      deadline->timer.cancel();
      // A connect that the deadline aborted is reported as timed_out, which reads as "timeout".
      return done(deadline->expired ? netError(what, req.to.ip, asio::error::timed_out) : netError(what, req.to.ip, ec));
    }
    if (!isSecure(req.transport)) {
      deadline->timer.cancel();
      return done(plainByteStream(std::move(*socket)));
    }
    if (!req.tls) return done(fail(ErrorKind::TlsHandshake, "tls: no TLS context"));
    auto impl = std::make_unique<TlsImpl>(std::move(*socket), req.tls);
    auto& tls = impl->tls();
    if (auto err = prepareTlsConnection(tls.native_handle(), req.tlsSettings, req.host)) {
      deadline->timer.cancel();
      return done(err);
    }
    // The deadline now watches the socket inside the TLS stream.
    deadline->timer.cancel();
    // The first deadline watched a socket that has since been moved into the TLS stream, so a new
    // one watches the stream's inner socket.
    auto tlsDeadline = std::make_shared<Deadline>(io, req.timeout, tls.next_layer());
    auto stream = std::make_shared<ByteStream>(std::move(impl));
    // tls refers into impl, now owned by stream, which the handler captures, so the reference
    // stays valid.
    tls.async_handshake(asio::ssl::stream_base::client, [&tls, req, stream, tlsDeadline, what,
                                                         done = std::move(done)](boost::system::error_code ec) {
      tlsDeadline->timer.cancel();
      if (ec) {
        Error err = tlsDeadline->expired ? netError(what, req.to.ip, asio::error::timed_out)
                                         : tlsHandshakeError(tls.native_handle(), !req.tlsSettings.insecure, ec);
        stream->close();
        // The host is appended to the text, e.g. "(sip.example.com)", keeping the kind, code and
        // subject.
        return done(Error(err.kind(), err.text() + " (" + req.host + ")", err.code(), err.subject()));
      }
      done(stream);
    });
  });
}

}  // namespace tesk::sip
