/*
 * Makes the self-signed DTLS certificate and its fingerprints. The two fingerprint functions write
 * the same form, a lower-case algorithm and upper-case colon-joined hex, so a parsed remote
 * fingerprint and a computed one compare with ==. local caches the first certificate generate
 * manages to make.
 */
#include "media/webrtc/certificate.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <mutex>

namespace tesk::media::webrtc {
namespace {

// The certificate is valid from a day before it is made to a year after it.
constexpr long kValidBefore = 24L * 3600;         // a day of clock skew either way
constexpr long kValidAfter = 365L * 24 * 3600;    // longer than any process runs

// The OpenSSL digest for an SDP hash name ("sha-256" is "SHA256" to OpenSSL).
const EVP_MD* digestFor(std::string_view algorithm) {
  // Upper-cases the name and drops dashes: "sha-256" becomes "SHA256". Only the five listed hashes
  // pass, even if OpenSSL knows more.
  std::string name;
  for (char c : algorithm) {
    if (c != '-') name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (name != "SHA1" && name != "SHA224" && name != "SHA256" && name != "SHA384" && name != "SHA512") return nullptr;
  return EVP_get_digestbyname(name.c_str());
}

std::string lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace

Result<Fingerprint> parseFingerprint(std::string_view v) {
  auto sp = v.find(' ');
  if (sp == std::string_view::npos) return fail("bad fingerprint attribute");
  // The algorithm is kept lower-case and the value upper-case, so a fingerprint compares equal
  // whatever case the SDP used.
  Fingerprint f{lower(v.substr(0, sp)), ""};
  if (!digestFor(f.algorithm)) return fail("unsupported fingerprint hash " + f.algorithm);
  std::string_view hex = v.substr(sp + 1);
  while (!hex.empty() && hex.front() == ' ') hex.remove_prefix(1);
  while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\r')) hex.remove_suffix(1);
  // Pairs of hex digits joined by colons.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // Each third character must be a colon: for "AB:CD", indices 0, 1, 3 and 4 are hex digits and
    // index 2 is the colon.
    bool colon = i % 3 == 2;
    char c = hex[i];
    if (colon ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) return fail("bad fingerprint value");
    f.value.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  auto size = static_cast<std::size_t>(EVP_MD_get_size(digestFor(f.algorithm)));
  // The length must match the digest. SHA-256 has 32 bytes, which gives 32*3-1 = 95 characters; an
  // empty value fails here.
  if (hex.size() != size * 3 - 1) return fail("bad fingerprint value");
  return f;
}

Result<Fingerprint> fingerprintOf(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = digestFor(algorithm);
  if (!md) return fail("unsupported fingerprint hash " + std::string(algorithm));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert, md, digest, &n)) return fail("certificate digest failed");
  static constexpr char kHex[] = "0123456789ABCDEF";
  Fingerprint f{lower(algorithm), ""};
  // Each digest byte becomes two upper-case hex digits, with a colon between bytes.
  for (unsigned i = 0; i < n; ++i) {
    if (i) f.value.push_back(':');
    f.value.push_back(kHex[digest[i] >> 4]);
    f.value.push_back(kHex[digest[i] & 0xF]);
  }
  return f;
}

Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  // The key is an ECDSA key on P-256.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail("DTLS key could not be generated");
  X509* cert = X509_new();
  // Frees both the certificate and the key on any failure, so nothing leaks before the Certificate
  // takes them over.
  auto drop = [&](const char* what) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return fail(std::string("DTLS certificate: ") + what);
  };
  if (!cert) return drop("out of memory");
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return drop("no random serial number");
  // Clearing the top bit keeps the serial positive in DER's two's-complement encoding.
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert);
  // Version 2 means an X.509 v3 certificate. The issuer is set to the subject, which makes it
  // self-signed. The && chain stops at the first step that fails.
  ok = ok && X509_set_version(cert, 2) &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tesk"), -1, -1,
                                  0) &&
       X509_set_issuer_name(cert, name) && X509_gmtime_adj(X509_getm_notBefore(cert), -kValidBefore) &&
       X509_gmtime_adj(X509_getm_notAfter(cert), kValidAfter) && X509_set_pubkey(cert, key) &&
       X509_sign(cert, key, EVP_sha256()) > 0;
  if (!ok) return drop("could not be signed");
  auto fp = fingerprintOf(cert, "sha-256");
  if (!fp) return drop("no fingerprint");
  // The Certificate takes ownership of the certificate and key, and its destructor frees them.
  return std::shared_ptr<const Certificate>(new Certificate(cert, key, *fp));
}

Result<std::shared_ptr<const Certificate>> Certificate::local() {
  static std::mutex mu;
  static std::shared_ptr<const Certificate> made;
  std::lock_guard lk(mu);
  // Only a success is cached; after a failure the next call tries to generate again.
  if (!made) {
    auto c = generate();
    if (!c) return c.error();
    made = *c;
  }
  return made;
}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

}  // namespace tesk::media::webrtc
