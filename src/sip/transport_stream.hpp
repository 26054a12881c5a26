/*
 * Wraps a connected TCP or TLS stream behind a virtual Impl, so callers see one Asio-style stream
 * type. Reads and writes go to the Impl through a type-erased completion handler. close shuts down
 * and closes the underlying TCP socket and ignores any errors. The friend teardown functions let a
 * Beast WebSocket stream on top end the connection through that same close.
 */
#pragma once
// A connected byte stream, plain TCP or TLS behind one type, so that the SIP framing and the WebSocket
// layer are built once for both.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "sip/transport_flow.hpp"

namespace tesk::sip {

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // Backend each transport supplies: readSome gets one buffer and writeSome a flat list of
  // buffers, and each reports its result through the type-erased handler.
  struct Impl {
    virtual ~Impl() = default;
    virtual executor_type executor() = 0;
    virtual asio::ip::tcp::socket& socket() = 0;
    virtual void readSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void writeSome(std::vector<asio::const_buffer> buffers, IoHandler handler) = 0;
  };

  explicit ByteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  executor_type get_executor() { return impl_->executor(); }
  asio::ip::tcp::socket& socket() { return impl_->socket(); }
  void close() {
    boost::system::error_code ec;
    socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // Only the first non-empty buffer goes to the backend. For buffers of 0 and 512 bytes, the
    // read fills the 512-byte one. A sequence with no non-empty buffer passes an empty buffer.
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    // Accepts any Asio completion token; the handler the token produces is erased into IoHandler
    // before it reaches the Impl.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { impl_->readSome(b, IoHandler(std::move(handler))); }, token,
        first);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // Copies the buffer descriptors, not the bytes, so the caller's memory must stay valid until
    // the handler runs.
    std::vector<asio::const_buffer> list;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      list.emplace_back(*it);
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::vector<asio::const_buffer> b) {
          impl_->writeSome(std::move(b), IoHandler(std::move(handler)));
        },
        token, std::move(list));
  }

  // What a WebSocket stream on top needs to end the connection.
  friend void beast_close_socket(ByteStream& s) { s.close(); }
  // Always reports success, since close ignores the errors of shutdown and close.
  friend void teardown(boost::beast::role_type, ByteStream& s, boost::system::error_code& ec) {
    s.close();
    ec = {};
  }
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type, ByteStream& s, Handler&& handler) {
    s.close();
    // The completion is posted rather than called inline, so the handler never runs inside
    // async_teardown itself.
    asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code{}); });
  }

 private:
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<ByteStream> plainByteStream(asio::ip::tcp::socket socket);

// Connects to req.to within req.timeout and, for TLS and WSS, runs the TLS handshake with the checks of
// the settings.
void openByteStream(asio::io_context& io, const ConnectRequest& req,
                    std::function<void(Result<std::shared_ptr<ByteStream>>)> done);

}  // namespace tesk::sip
