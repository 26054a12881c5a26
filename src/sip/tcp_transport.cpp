// TCP and TLS connections: a byte stream cut into messages by their Content-Length.
#include <array>
#include <boost/asio/write.hpp>

#include "sip/transport_flow.hpp"
#include "sip/transport_framing.hpp"
#include "sip/transport_stream.hpp"

namespace tesk::sip {
namespace {

using tcp = asio::ip::tcp;

// A flow over a ByteStream, used for accepted TCP sockets and for streams opened by connectStream;
// it keeps one read outstanding at a time.
class StreamFlow final : public ConnectionFlow {
 public:
  StreamFlow(Transport t, FlowHooks hooks, std::shared_ptr<ByteStream> stream)
      : ConnectionFlow(t, std::move(hooks)), stream_(std::move(stream)) {}

  // Endpoint errors are not checked; on a query error the endpoint stays default-constructed.
  void start() {
    boost::system::error_code e1, e2;
    auto l = stream_->socket().local_endpoint(e1);
    auto r = stream_->socket().remote_endpoint(e2);
    opened({l.address(), l.port()}, {r.address(), r.port()});
    readMore();
  }

 protected:
  void write(const std::string& bytes) override {
    // Capturing self keeps the flow alive until the write completes; success is reported as an
    // empty Error.
    asio::async_write(*stream_, asio::buffer(bytes), [self = shared(), this](boost::system::error_code ec, std::size_t) {
      wrote(ec ? netError("write", remote().ip, ec) : Error());
    });
  }
  void closeSocket() override { stream_->close(); }

 private:
  std::shared_ptr<StreamFlow> shared() { return std::static_pointer_cast<StreamFlow>(shared_from_this()); }

  void readMore() {
    // self keeps the flow and buf_ alive until the read completes.
    stream_->async_read_some(asio::buffer(buf_), [self = shared(), this](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        finish(netError("read", remote().ip, ec));
        return;
      }
      framer_.feed(std::string_view(buf_.data(), n));
      // One read can hold several messages or only part of one; the loop drains every complete
      // item before reading again.
      for (;;) {
        auto item = framer_.next();
        if (!item) {
          finish(item.error().wrap("read " + remote().ip.to_string()));
          return;
        }
        // An empty item means the framer needs more bytes.
        if (!item->has_value()) break;
        if ((*item)->kind == StreamFramer::Item::Kind::Ping) {
          // A keep-alive ping is answered with a single CRLF.
          send("\r\n", {});
        } else {
          received(std::move((*item)->message));
        }
        // A hook may close the flow while handling an item; reading stops then.
        if (!open()) return;
      }
      readMore();
    });
  }

  std::shared_ptr<ByteStream> stream_;
  std::array<char, 16 * 1024> buf_{};
  StreamFramer framer_;
};

}  // namespace

void connectStream(asio::io_context& io, ConnectRequest req, FlowHooks hooks,
                   std::function<void(Result<FlowPtr>)> done) {
  auto t = req.transport;
  openByteStream(io, req, [t, hooks = std::move(hooks), done = std::move(done)](
                              Result<std::shared_ptr<ByteStream>> stream) mutable {
    if (!stream) return done(stream.error());
    // The flow is started before done runs, so done receives a flow that is already reading.
    auto flow = std::make_shared<StreamFlow>(t, std::move(hooks), *stream);
    flow->start();
    done(FlowPtr(flow));
  });
}

FlowPtr adoptAcceptedTcp(tcp::socket socket, FlowHooks hooks) {
  auto flow = std::make_shared<StreamFlow>(Transport::Tcp, std::move(hooks), plainByteStream(std::move(socket)));
  flow->start();
  return flow;
}

}  // namespace tesk::sip
