#pragma once
// Client-side TLS for the TLS and WSS transports: the trust store, and per connection SNI plus
// certificate and host-name checks.
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <openssl/ssl.h>
#include <string>

#include "base/error.hpp"
#include "sip/transport_types.hpp"

namespace tesk::sip {

// A client context trusting the system's store and, when given, the extra CA file; verification is
// switched off only when the settings say insecure.
Result<std::shared_ptr<boost::asio::ssl::context>> makeClientTlsContext(const TlsSettings& settings);

// Sets SNI (for names, never for IP addresses) and the expected name or address on a new connection.
Error prepareTlsConnection(SSL* ssl, const TlsSettings& settings, const std::string& host);

// A handshake failure in words, naming the certificate problem when verification failed.
Error tlsHandshakeError(SSL* ssl, bool verifying, const boost::system::error_code& ec);

}  // namespace tesk::sip
