/*
 * Reads Digest challenges, picks one to answer and computes the credential header value.
 * chooseChallenge parses each header value and vets it with lookupAlgorithm and chooseQop.
 * authorize repeats those checks, then hashes through OpenSSL's EVP interface into lower-case hex
 * with hashHex. DigestSession keeps the last nonce and counts its uses to supply the nonce count.
 */
#include "sip/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "base/text.hpp"
#include "sip/header.hpp"
#include "sip/ids.hpp"

namespace tesk::sip {
namespace {

struct Algorithm {
  // evpName is the OpenSSL digest name; session marks the -sess forms, whose HA1 is hashed again
  // with the nonce and cnonce.
  const char* evpName;
  bool session;
};

// MD5 and SHA-256, each also in its -sess form; nothing else.
Result<Algorithm> lookupAlgorithm(std::string_view name) {
  // Names compare case-insensitively, so "md5" and "sha-256" are accepted.
  if (iequals(name, "MD5")) return Algorithm{"MD5", false};
  if (iequals(name, "MD5-sess")) return Algorithm{"MD5", true};
  if (iequals(name, "SHA-256")) return Algorithm{"SHA256", false};
  if (iequals(name, "SHA-256-sess")) return Algorithm{"SHA256", true};
  return fail("unsupported digest algorithm \"" + std::string(name) + "\"");
}

Result<std::string> hashHex(const char* evpName, std::string_view text) {
  // The digest is fetched for each call and freed straight after hashing; a provider without it
  // gives an error.
  EVP_MD* md = EVP_MD_fetch(nullptr, evpName, nullptr);
  if (!md) return fail(std::string("digest: ") + evpName + " not available");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  int ok = EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
  EVP_MD_free(md);
  if (ok != 1) return fail(std::string("digest: ") + evpName + " failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // The high nibble comes first, so byte 0xA5 becomes "a5". The result has twice the digest
    // length: 32 characters for MD5, 64 for SHA-256.
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

// Reads the auth-params after the scheme: name=token or name="quoted", separated by commas.
Error parseAuthParams(std::string_view s, Challenge& c, bool& sawRealm, bool& sawNonce) {
  size_t i = 0;
  while (true) {
    while (i < s.size() && (text::isBlankOrLineEnd(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size()) return {};
    size_t nameStart = i;
    while (i < s.size() && s[i] != '=' && s[i] != ',' && !text::isBlankOrLineEnd(s[i])) ++i;
    std::string_view name = s.substr(nameStart, i - nameStart);
    while (i < s.size() && text::isBlankOrLineEnd(s[i])) ++i;
    // A parameter name without an '=' fails the whole challenge.
    if (name.empty() || i >= s.size() || s[i] != '=') return fail("invalid digest challenge");
    ++i;
    while (i < s.size() && text::isBlankOrLineEnd(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      for (; i < s.size(); ++i) {
        // A backslash keeps the next character, so the quoted text a\"b reads as a"b.
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[++i];
        } else if (s[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += s[i];
        }
      }
      if (!closed) return fail("invalid digest challenge: unterminated quoted string");
    } else {
      size_t start = i;
      while (i < s.size() && s[i] != ',' && !text::isBlankOrLineEnd(s[i])) ++i;
      value = std::string(s.substr(start, i - start));
    }
    // Names match case-insensitively; unknown parameters are read and dropped, and a repeated name
    // overwrites the earlier value.
    if (iequals(name, "realm")) {
      c.realm = value;
      sawRealm = true;
    } else if (iequals(name, "nonce")) {
      c.nonce = value;
      sawNonce = true;
    } else if (iequals(name, "opaque")) {
      c.opaque = value;
      c.hasOpaque = true;
    } else if (iequals(name, "algorithm")) {
      c.algorithm = value;
    } else if (iequals(name, "qop")) {
      // "auth,auth-int" becomes two options, and a second qop parameter replaces the first list.
      c.qop.clear();
      for (std::string_view option : splitValues(value)) c.qop.emplace_back(option);
    } else if (iequals(name, "stale")) {
      // Any value other than "true", in any case, gives false.
      c.stale = iequals(value, "true");
    } else if (iequals(name, "userhash")) {
      c.userhash = iequals(value, "true");
    } else if (iequals(name, "domain")) {
      c.domain = value;
    } else if (iequals(name, "charset")) {
      c.charset = value;
    }
  }
}

// The qop to answer with: "auth" when offered, none when nothing was offered.
Result<std::string> chooseQop(const Challenge& c) {
  // An empty qop makes authorize use the form without nc and cnonce in the hash.
  if (c.qop.empty()) return std::string();
  for (const auto& q : c.qop) {
    if (iequals(q, "auth")) return std::string("auth");
  }
  std::string offered;
  // The offered options are joined with commas only for the error text.
  for (const auto& q : c.qop) offered += (offered.empty() ? "" : ",") + q;
  return fail("unsupported qop \"" + offered + "\"");
}

}  // namespace

Result<Challenge> Challenge::parse(std::string_view headerValue) {
  std::string_view s = trim(headerValue);
  // The scheme is the text up to the first space or tab. Without a blank, the whole value is the
  // scheme and no parameters are read, so realm is reported missing.
  size_t blank = s.find_first_of(" \t");
  std::string_view scheme = s.substr(0, blank);
  if (!iequals(scheme, "Digest")) return fail("unsupported authentication scheme \"" + std::string(scheme) + "\"");
  Challenge c;
  bool sawRealm = false;
  bool sawNonce = false;
  if (blank != std::string_view::npos) {
    if (auto e = parseAuthParams(s.substr(blank), c, sawRealm, sawNonce)) return e;
  }
  if (!sawRealm) return fail("digest challenge without realm");
  if (!sawNonce) return fail("digest challenge without nonce");
  return c;
}

Result<std::string> digestHex(std::string_view algorithm, std::string_view text) {
  auto alg = lookupAlgorithm(algorithm);
  if (!alg) return alg.error();
  return hashHex(alg->evpName, text);
}

Result<std::string> authorize(const Challenge& c, const DigestRequest& r) {
  auto alg = lookupAlgorithm(c.algorithm);
  if (!alg) return alg.error();
  auto qop = chooseQop(c);
  if (!qop) return qop.error();
  auto H = [&](std::string_view text) { return hashHex(alg->evpName, text); };

  std::string cnonce = r.cnonce.empty() ? newCnonce() : std::string(r.cnonce);
  char nc[9];
  // The nonce count is eight zero-padded hex digits: 1 gives "00000001" and 26 gives "0000001a".
  std::snprintf(nc, sizeof nc, "%08x", r.nonceCount);

  std::string username(r.username);
  if (c.userhash) {
    // With userhash the sent username is H(user:realm), while HA1 below still uses the plain
    // username.
    auto hashed = H(username + ":" + c.realm);
    if (!hashed) return hashed.error();
    username = *hashed;
  }
  auto ha1 = H(std::string(r.username) + ":" + c.realm + ":" + std::string(r.password));
  if (!ha1) return ha1.error();
  if (alg->session) {
    // For the -sess forms, HA1 becomes H(H(user:realm:password):nonce:cnonce).
    ha1 = H(*ha1 + ":" + c.nonce + ":" + cnonce);
    if (!ha1) return ha1.error();
  }
  auto ha2 = H(std::string(r.method) + ":" + std::string(r.uri));
  if (!ha2) return ha2.error();
  // With qop the response is H(HA1:nonce:nc:cnonce:qop:HA2); without qop it is H(HA1:nonce:HA2).
  auto response = qop->empty() ? H(*ha1 + ":" + c.nonce + ":" + *ha2)
                               : H(*ha1 + ":" + c.nonce + ":" + nc + ":" + cnonce + ":" + *qop + ":" + *ha2);
  if (!response) return response.error();

  // The algorithm is echoed as the server wrote it, unquoted, and qop and nc are unquoted too.
  std::string out = "Digest username=" + quote(username) + ", realm=" + quote(c.realm) +
                    ", nonce=" + quote(c.nonce) + ", uri=" + quote(r.uri) + ", response=\"" + *response +
                    "\", algorithm=" + c.algorithm;
  if (!qop->empty()) {
    out += ", cnonce=" + quote(cnonce) + ", qop=" + *qop + ", nc=" + nc;
  } else if (alg->session) {
    out += ", cnonce=" + quote(cnonce);
  }
  if (c.hasOpaque) out += ", opaque=" + quote(c.opaque);
  if (c.userhash) out += ", userhash=true";
  return out;
}

Result<Challenge> chooseChallenge(const std::vector<std::string_view>& headerValues) {
  // Each rejected value replaces this error, so the result names the last cause; an empty list
  // returns this message.
  Error last = fail("no digest challenge");
  for (std::string_view v : headerValues) {
    auto c = Challenge::parse(v);
    if (!c) {
      last = c.error();
      continue;
    }
    // These are the same checks authorize makes, so the returned challenge can be answered.
    if (auto alg = lookupAlgorithm(c->algorithm); !alg) {
      last = alg.error();
      continue;
    }
    if (auto qop = chooseQop(*c); !qop) {
      last = qop.error();
      continue;
    }
    return c;  // servers list their preferred challenge first
  }
  return last;
}

Result<std::string> DigestSession::authorize(const Challenge& challenge, std::string_view method,
                                             std::string_view uri, std::string_view username,
                                             std::string_view password) {
  // A new nonce restarts the count: nonce X gives nc 1, X again gives 2, and a new nonce Y gives
  // 1.
  if (challenge.nonce != nonce_) {
    nonce_ = challenge.nonce;
    count_ = 0;
  }
  ++count_;
  // The empty cnonce makes authorize draw a fresh random one for each answer.
  return sip::authorize(challenge, {method, uri, username, password, {}, count_});
}

}  // namespace tesk::sip
