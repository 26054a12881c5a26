/*
 * Fetches a URL over verified HTTPS, following redirects. httpsGet parses the address, builds one
 * client TLS context and loops over hops, each run by runExchange on a fresh io_context that
 * checks the caller's Context every 50 ms. exchange resolves, connects, handshakes, sends a GET
 * and reads the header; a redirect yields its Location, other non-2xx statuses return at once, and
 * a 2xx body streams into the sink in 64 KiB pieces. Failures travel back in Hop.err rather than
 * as exceptions.
 */
#include "app/update/https_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <array>
#include <chrono>

#include "app/update/url.hpp"
#include "sip/tls_context.hpp"
#include "sip/transport.hpp"

namespace tesk::app {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Completion token that hands back the error code in a tuple instead of throwing, so each step can
// turn it into an Error through netError.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 64 * 1024;

// Result of one exchange: a set err means failure; otherwise status holds the answer's code and
// location is filled only for redirects.
struct Hop {
  Error err;
  int status = 0;
  std::string location;
};

// Timeouts come from the deadline set by arm, a body over maxBody reports as too large, and a
// stream that ends mid-answer becomes ConnectionClosed rather than a generic network failure.
Error netError(std::string_view step, const error_code& ec) {
  if (ec == beast::error::timeout) return sip::netFailure(std::string(step) + ": timeout", ec);
  if (ec == http::error::partial_message || ec == asio::ssl::error::stream_truncated || ec == http::error::end_of_stream) {
    return fail(ErrorKind::ConnectionClosed, std::string(step) + ": the connection ended early (truncated answer)");
  }
  if (ec == http::error::body_limit) return fail(std::string(step) + ": answer too large");
  return sip::netFailure(std::string(step) + ": " + ec.message(), ec);
}

// 300 and 304 are not listed, so they come back to the caller as final statuses.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and its answer on a fresh connection.
asio::awaitable<Hop> exchange(std::shared_ptr<asio::ssl::context> tls, sip::TlsSettings settings, Url url,
                              const HttpsGet& request, const BodySink& sink, Context::time_point deadline,
                              bool hasDeadline) {
  auto ex = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(ex, *tls);
  auto& lowest = beast::get_lowest_layer(stream);
  // Sets the same absolute deadline before each network step, so the deadline bounds the whole
  // exchange rather than each step; without one no expiry is set.
  auto arm = [&] {
    if (hasDeadline) lowest.expires_at(deadline);
  };
  Hop hop;
  if (Error e = sip::prepareTlsConnection(stream.native_handle(), settings, url.host)) {
    hop.err = e;
    co_return hop;
  }
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kAwait);
  if (rec) {
    hop.err = netError("resolve " + url.host, rec);
    co_return hop;
  }
  arm();
  auto [cec, ep] = co_await lowest.async_connect(endpoints, kAwait);
  if (cec) {
    hop.err = netError("connect " + url.hostHeader(), cec);
    co_return hop;
  }
  arm();
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (hec) {
    hop.err = sip::tlsHandshakeError(stream.native_handle(), true, hec);
    co_return hop;
  }
  // req.set replaces existing fields, so request.headers, applied after Host and Connection, can
  // override them.
  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.set(http::field::host, url.hostHeader());
  req.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers) req.set(name, value);
  arm();
  auto [wec, wn] = co_await http::async_write(stream, req, kAwait);
  if (wec) {
    hop.err = netError("send", wec);
    co_return hop;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(request.maxBody);
  arm();
  auto [rhec, rhn] = co_await http::async_read_header(stream, buffer, parser, kAwait);
  if (rhec) {
    hop.err = netError("read header", rhec);
    co_return hop;
  }
  hop.status = static_cast<int>(parser.get().result_int());
  if (isRedirect(hop.status)) {
    hop.location = std::string(parser.get()[http::field::location]);
    co_return hop;
  }
  if (hop.status < 200 || hop.status > 299) co_return hop;
  std::array<char, kPiece> piece;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    arm();
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kAwait);
    if (bec && bec != http::error::need_buffer) {
      hop.err = netError("read body", bec);
      co_return hop;
    }
    // After a read the body's size counts the room left, so with a 65536-byte piece and 15536
    // left, got is 50000; need_buffer only means the piece filled up.
    std::size_t got = piece.size() - parser.get().body().size;
    if (got == 0) continue;
    if (Error e = sink(std::string_view(piece.data(), got))) {
      hop.err = e;
      co_return hop;
    }
  }
  co_return hop;
}

// Runs one exchange on its own I/O context, giving up when ctx ends.
Hop runExchange(const Context& ctx, const std::shared_ptr<asio::ssl::context>& tls,
                const sip::TlsSettings& settings, const Url& url, const HttpsGet& request, const BodySink& sink) {
  Hop result;
  bool finished = false;
  auto deadline = ctx.deadline();
  asio::io_context io;
  asio::co_spawn(io, exchange(tls, settings, url, request, sink, deadline.value_or(Context::time_point{}),
                              deadline.has_value()),
                 [&](std::exception_ptr ex, Hop hop) {
                   finished = true;
                   result = ex ? Hop{fail("request failed"), 0, {}} : std::move(hop);
                 });
  // Cancellation is polled: a ctx that ends while I/O waits is noticed within about 50 ms, and its
  // error is returned instead of any partial hop.
  while (!finished) {
    if (ctx.done()) {
      io.stop();
      return Hop{ctx.err(), 0, {}};
    }
    io.run_for(std::chrono::milliseconds(50));
  }
  return result;
}

}  // namespace

Result<int> httpsGet(const Context& ctx, const HttpsGet& request, const BodySink& sink) {
  auto url = parseUrl(request.url);
  if (!url) return url.error();
  sip::TlsSettings settings;
  settings.caFile = request.caFile;
  auto tls = sip::makeClientTlsContext(settings);
  if (!tls) return tls.error();
  // hops counts redirects already followed: with maxRedirects 5, five redirects are followed and a
  // sixth redirect answer fails.
  for (int hops = 0;; ++hops) {
    // Checked on every hop, so a redirect to a plain-HTTP address is refused.
    if (url->scheme != "https") return fail("refused a non-HTTPS address: " + url->text());
    Hop hop = runExchange(ctx, *tls, settings, *url, request, sink);
    if (hop.err) return hop.err;
    if (!isRedirect(hop.status)) return hop.status;
    if (hops >= request.maxRedirects) return fail("too many redirects");
    url = resolveLocation(*url, hop.location);
    if (!url) return url.error();
  }
}

}  // namespace tesk::app
