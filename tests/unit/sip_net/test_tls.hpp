#pragma once
// A self-signed certificate made at run time (names "localhost" and 127.0.0.1) and a TLS server on
// loopback that answers each connection with a fixed behaviour.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tesk::sip::testing {

struct TestCert {
  std::filesystem::path dir;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  ~TestCert();
};

// Writes cert.pem and key.pem into a new temporary folder.
std::unique_ptr<TestCert> makeSelfSignedCert();

// Accepts TLS connections on 127.0.0.1; after the handshake it echoes whatever it reads.
// With handshake false it accepts TCP and never answers (for handshake time-outs).
class TlsEchoServer {
 public:
  TlsEchoServer(boost::asio::io_context& io, const TestCert& cert, bool handshake = true);
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept();
  boost::asio::io_context& io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  bool handshake_;
};

}  // namespace tesk::sip::testing
