/*
 * Builds client TLS contexts, then prepares and diagnoses single connections. makeClientTlsContext
 * sets the trust store once per context. prepareTlsConnection is applied to each new SSL object
 * before its handshake, setting SNI and the identity the peer certificate must match. After a
 * failed handshake, tlsHandshakeError turns OpenSSL's verification result into an ErrorKind, so
 * callers can tell an untrusted chain from a name mismatch or an expired certificate.
 */
#include "sip/tls_context.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace tesk::sip {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> makeClientTlsContext(const TlsSettings& settings) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // Leaves TLS 1.2 and later as the only protocol versions a handshake can use.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  // Insecure returns before any trust store is loaded, so no certificate is checked at all.
  if (settings.insecure) {
    ctx->set_verify_mode(ssl::verify_none, ec);
    return ctx;
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  ctx->set_default_verify_paths(ec);
  // A system store that cannot be loaded fails the whole context, even when a CA file is given.
  if (ec) return fail("tls: cannot load the system's certificates: " + ec.message());
  // The CA file is added beside the system store rather than replacing it.
  if (!settings.caFile.empty()) {
    ctx->load_verify_file(settings.caFile, ec);
    if (ec) {
      return fail(ErrorKind::CaFileUnreadable, "tls: cannot load CA file " + settings.caFile + ": " + ec.message(),
                  settings.caFile);
    }
  }
  return ctx;
}

Error prepareTlsConnection(SSL* ssl, const TlsSettings& settings, const std::string& host) {
  // A configured serverName overrides the host being dialled, both for SNI and for the certificate
  // check.
  const std::string& name = settings.serverName.empty() ? host : settings.serverName;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(name, ec);
  bool isAddress = !ec;
  // An IP literal is never sent as SNI; an empty name skips SNI.
  if (!isAddress && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return fail("tls: cannot set the server name " + name);
  }
  // In insecure mode SNI is still set, but no expected identity is installed.
  if (settings.insecure) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isAddress) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str()) != 1) return fail("tls: bad address " + name);
  } else {
    // A wildcard must be the whole leftmost label: "*.example.com" can match, "w*.example.com"
    // cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return fail("tls: bad host name " + name);
  }
  return {};
}

namespace {
// Groups OpenSSL verify codes into the kinds callers tell apart; any code not listed becomes
// TlsUnverified.
ErrorKind verifyFailure(long verify) {
  switch (verify) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return ErrorKind::TlsUntrusted;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return ErrorKind::TlsNameMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED: return ErrorKind::TlsExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return ErrorKind::TlsNotYetValid;
    default: return ErrorKind::TlsUnverified;
  }
}
}  // namespace

Error tlsHandshakeError(SSL* ssl, bool verifying, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  // The verify result counts only when verifying. With verification off, or X509_V_OK, the failure
  // is reported as a plain handshake error carrying ec.
  if (verifying && verify != X509_V_OK) {
    return fail(verifyFailure(verify),
                std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
  }
  return fail(ErrorKind::TlsHandshake, "tls: handshake failed: " + ec.message());
}

}  // namespace tesk::sip
