#include "https_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/text.hpp"

namespace tesk::app::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Errors come back as a tuple instead of an exception, so each step tests ec and ends the
// coroutine quietly.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

HttpsTestServer::HttpsTestServer(const sip::testing::TestCert& cert)
    : ctx_(asio::ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  ctx_.use_certificate_chain_file(cert.certFile);
  ctx_.use_private_key_file(cert.keyFile, asio::ssl::context::pem);
  // Queues the first accept before the thread calls io_.run(), so run() has work and does not
  // return at once.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

HttpsTestServer::~HttpsTestServer() {
  // stop() abandons pending work, including Silent connections still waiting on their one-hour
  // timer, so join() returns promptly.
  io_.stop();
  thread_.join();
}

std::string HttpsTestServer::base() const {
  return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

void HttpsTestServer::set(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

int HttpsTestServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

bool HttpsTestServer::waitForHits(const std::string& path, int n) const {
  std::unique_lock lock(mu_);
  // The predicate is checked under mu_; the result is false if 10 s pass without n hits.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
    auto it = hits_.find(path);
    return it != hits_.end() && it->second >= n;
  });
}

std::map<std::string, std::string> HttpsTestServer::lastHeaders(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = headers_.find(path);
  return it == headers_.end() ? std::map<std::string, std::string>{} : it->second;
}

void HttpsTestServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    // Returns without queueing another accept, so an accept error ends the accept loop.
    if (ec) return;
    asio::co_spawn(
        io_,
        [this, sock = std::move(sock)]() mutable -> asio::awaitable<void> {
          beast::ssl_stream<beast::tcp_stream> s(std::move(sock), ctx_);
          // A failed handshake (such as a client rejecting the certificate) ends the connection
          // before any hit is counted.
          if (auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kAwait); ec) co_return;
          beast::flat_buffer buf;
          http::request<http::empty_body> req;
          if (auto [ec, n] = co_await http::async_read(s, buf, req, kAwait); ec) co_return;
          // The target includes any query string, so replies and counts are keyed on the exact
          // target.
          std::string path(req.target());
          Reply reply;
          {
            std::lock_guard lock(mu_);
            ++hits_[path];
            auto& seen = headers_[path];
            // Replaced rather than merged, so lastHeaders shows only the newest request for the
            // path.
            seen.clear();
            for (const auto& f : req) seen[text::toLower(f.name_string())] = std::string(f.value());
            auto it = replies_.find(path);
            // The reply is copied while mu_ is held, so a set() during the write cannot change it.
            reply = it == replies_.end() ? Reply{404, "not here", {}, Reply::Mode::Whole} : it->second;
          }
          cv_.notify_all();
          if (reply.mode == Reply::Mode::Silent) {
            // Keeps the connection open without answering, so the client can only end it by its
            // own timeout.
            asio::steady_timer never(s.get_executor(), std::chrono::hours(1));
            co_await never.async_wait(kAwait);
            co_return;
          }
          std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
          for (const auto& [name, value] : reply.headers) raw += name + ": " + value + "\r\n";
          // Content-Length always states the full body, so HalfBody sends fewer bytes than
          // announced.
          raw += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
          raw += reply.mode == Reply::Mode::HalfBody ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
          co_await asio::async_write(s, asio::buffer(raw), kAwait);
          boost::system::error_code ignored;
          // Closes the TCP socket both ways without a TLS close, so the client reads end of stream
          // after the body; errors are ignored because the peer may have already gone.
          beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ignored);
        },
        asio::detached);
    // Re-armed at once after spawning, so several connections can be served at the same time.
    accept();
  });
}

}  // namespace tesk::app::testing
