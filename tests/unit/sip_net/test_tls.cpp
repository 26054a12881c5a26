/*
 * Builds a throwaway TLS setup for tests. makeSelfSignedCert writes a fresh P-256 key and a
 * self-signed certificate into a new temporary folder that TestCert deletes when destroyed, and
 * TlsEchoServer loads that pair and accepts on a loopback port the system picks. Each accepted
 * socket goes to a session object kept alive only by the shared_ptr captured in its pending
 * handler, so it goes away once its connection errors. Nothing happens until the caller runs the
 * io_context.
 */
#include "test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <stdexcept>

namespace tesk::sip::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TestCert::~TestCert() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the folder is already gone.
  std::filesystem::remove_all(dir, ec);
}

std::unique_ptr<TestCert> makeSelfSignedCert() {
  auto cert = std::make_unique<TestCert>();
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/tesk-tls-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  cert->dir = tmpl;
  cert->certFile = cert->dir / "cert.pem";
  cert->keyFile = cert->dir / "key.pem";

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The value 2 selects X.509 version 3, which the extensions added below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from one minute ago, to allow for small clock differences, until one hour from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because any change afterwards would invalidate the signature.
  X509_sign(x, key, EVP_sha256());

  FILE* f = std::fopen(cert->certFile.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(cert->keyFile.c_str(), "w");
  // The key is written without a cipher or passphrase, so the server loads it without a password
  // callback.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return cert;
}

namespace {

struct EchoSession : std::enable_shared_from_this<EchoSession> {
  asio::ssl::stream<tcp::socket> s;
  std::array<char, 4096> buf{};
  EchoSession(tcp::socket sock, asio::ssl::context& ctx) : s(std::move(sock), ctx) {}
  void start() {
    s.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->read();
    });
  }
  void read() {
    s.async_read_some(asio::buffer(buf), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      // The next read starts only after exactly n bytes are written back, so buf is never refilled
      // while still being sent.
      asio::async_write(self->s, asio::buffer(self->buf.data(), n),
                        [self](boost::system::error_code ec, std::size_t) {
                          if (!ec) self->read();
                        });
    });
  }
};

struct Sink : std::enable_shared_from_this<Sink> {
  tcp::socket s;
  std::array<char, 4096> buf{};
  explicit Sink(tcp::socket sock) : s(std::move(sock)) {}
  void read() {
    // Only errors end the loop, end of stream included; the bytes are ignored.
    s.async_read_some(asio::buffer(buf), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (!ec) self->read();
    });
  }
};

}  // namespace

TlsEchoServer::TlsEchoServer(asio::io_context& io, const TestCert& cert, bool handshake)
    : io_(io), ctx_(asio::ssl::context::tls_server), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      handshake_(handshake) {
  ctx_.use_certificate_chain_file(cert.certFile);
  ctx_.use_private_key_file(cert.keyFile, asio::ssl::context::pem);
  accept();
}

void TlsEchoServer::accept() {
  // The handler captures this, so the server must outlive any accept still pending on the
  // io_context.
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    // Any accept error stops accepting for good, since the loop is not re-armed.
    if (ec) return;
    if (handshake_) {
      std::make_shared<EchoSession>(std::move(sock), ctx_)->start();
    } else {
      // Reads and drops everything, answering nothing, until the peer goes away.
      std::make_shared<Sink>(std::move(sock))->read();
    }
    accept();
  });
}

}  // namespace tesk::sip::testing
