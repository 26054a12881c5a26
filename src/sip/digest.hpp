#pragma once
// HTTP digest authentication for SIP (RFC 7616, RFC 2617, RFC 3261 22.4): challenges from WWW-Authenticate and
// Proxy-Authenticate, credentials for Authorization and Proxy-Authorization.
// MD5, SHA-256 and their -sess forms; qop "auth" or none.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tesk::sip {

struct Challenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  bool hasOpaque = false;
  std::string algorithm = "MD5";  // as the server wrote it, "MD5" when absent
  std::vector<std::string> qop;   // the qop options offered; empty when the server offered none
  bool stale = false;
  bool userhash = false;
  std::string domain;
  std::string charset;

  // Parses a "Digest realm=..., nonce=..." header value. Fails on another scheme, a missing realm or nonce,
  // or text it cannot read.
  static Result<Challenge> parse(std::string_view headerValue);
};

struct DigestRequest {
  std::string_view method;    // "REGISTER"
  std::string_view uri;       // the digest-uri, normally the Request-URI
  std::string_view username;
  std::string_view password;  // never logged
  // Client nonce; a random one is made when empty. Given only by tests.
  std::string_view cnonce;
  uint32_t nonceCount = 1;
};

// The value of an Authorization or Proxy-Authorization header answering the challenge: "Digest username=...,
// realm=..., nonce=..., uri=..., response=..., algorithm=..., [cnonce, qop=auth, nc,] [opaque]".
// Fails with "unsupported digest algorithm" or "unsupported qop" when the challenge asks for what this
// stack cannot do (auth-int, SHA-512-256, ...).
Result<std::string> authorize(const Challenge& challenge, const DigestRequest& request);

// The lower-case hexadecimal digest of text under a digest algorithm name ("MD5", "SHA-256", "-sess" forms
// included); fails for other algorithms.
Result<std::string> digestHex(std::string_view algorithm, std::string_view text);

// Among several challenges (the values of all WWW-Authenticate headers of a response), the one to answer: the
// first that this stack can answer, since servers list their preferred one first. Fails when none can be
// answered, with the last cause.
Result<Challenge> chooseChallenge(const std::vector<std::string_view>& headerValues);

// Answers successive challenges with the same nonce with a rising nonce count, as RFC 7616 3.4 expects of a
// client that reuses a nonce.
class DigestSession {
 public:
  Result<std::string> authorize(const Challenge& challenge, std::string_view method, std::string_view uri,
                                std::string_view username, std::string_view password);

 private:
  std::string nonce_;
  uint32_t count_ = 0;
};

}  // namespace tesk::sip
