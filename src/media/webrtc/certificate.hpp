#pragma once
// This process's DTLS identity: one self-signed ECDSA P-256 certificate, made on first use, and the
// certificate fingerprints (RFC 8122) that SDP carries in "a=fingerprint".
#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tesk::media::webrtc {

struct Fingerprint {
  std::string algorithm;  // lower case, as in SDP: "sha-256"
  std::string value;      // upper-case hex pairs joined by ":"
  std::string sdpValue() const { return algorithm + " " + value; }
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// "sha-256 AB:CD:..."; the hash must be one OpenSSL knows (sha-1, sha-224, sha-256, sha-384, sha-512).
Result<Fingerprint> parseFingerprint(std::string_view sdpValue);
// The fingerprint of a certificate with the given algorithm.
Result<Fingerprint> fingerprintOf(X509* cert, std::string_view algorithm);

class Certificate {
 public:
  // The process-wide certificate; the error when it could not be made.
  static Result<std::shared_ptr<const Certificate>> local();
  // A new one (tests use it to stand in for a peer with another identity).
  static Result<std::shared_ptr<const Certificate>> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* x509() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const Fingerprint& fingerprint() const { return fingerprint_; }  // sha-256

 private:
  Certificate(X509* cert, EVP_PKEY* key, Fingerprint fp) : cert_(cert), key_(key), fingerprint_(std::move(fp)) {}
  X509* cert_;
  EVP_PKEY* key_;
  Fingerprint fingerprint_;
};

}  // namespace tesk::media::webrtc
