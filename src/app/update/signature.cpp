/*
 * Decodes Base64 texts and checks a downloaded release against an expected digest and an Ed25519
 * signature with libsodium. ReleaseHasher::make picks the algorithms and initialises the hash
 * states. update feeds each arriving piece to the chosen digest and, for ed25519ph, to the
 * pre-hash state as well. finish then closes the digest, compares it and verifies the signature.
 * For plain ed25519 the signature is checked over the digest bytes, and for ed25519ph over the
 * pre-hash of the whole file.
 */
#include "app/update/signature.hpp"

#include "base/text.hpp"

namespace tesk::app {

Result<std::string> decodeBase64(std::string_view text) {
  // The buffer has room for the longest possible output: 4 Base64 characters give at most 3 bytes
  // (8 characters give 6), plus 3 spare bytes. The real length comes back in len.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Passing &end and then requiring it to reach the end of the text rejects input that libsodium
  // stops decoding early, such as trailing characters after valid Base64.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid Base64 text");
  }
  out.resize(len);
  return out;
}

Result<ReleaseHasher> ReleaseHasher::make(std::string_view digestAlgo, std::string_view signatureAlgo) {
  // sodium_init must succeed before any hashing. Only a negative return fails, so repeated calls
  // on later makes pass.
  if (sodium_init() < 0) return fail("libsodium failed to start");
  ReleaseHasher h;
  std::string digest = text::toLower(digestAlgo);
  std::string sig = text::toLower(signatureAlgo);
  // Names compare without regard to case. For example, "SHA512" selects sha512, while an empty
  // name or "sha256" keeps the sha256 default.
  if (digest == "sha512") {
    h.sha512_ = true;
  } else if (!digest.empty() && digest != "sha256") {
    return fail("unsupported digest algorithm \"" + std::string(digestAlgo) + "\"");
  }
  // An empty signature name means plain ed25519. ed25519ph is accepted only together with sha512.
  if (sig == "ed25519ph") {
    if (!h.sha512_) return fail("ed25519ph signatures need a sha512 digest");
    h.prehashed_ = true;
  } else if (!sig.empty() && sig != "ed25519") {
    return fail("unsupported signature algorithm \"" + std::string(signatureAlgo) + "\"");
  }
  // Every state is initialised whatever was chosen, so update and finish can use them with no
  // further checks. The unused states are just never fed.
  crypto_hash_sha256_init(&h.sha256State_);
  crypto_hash_sha512_init(&h.sha512State_);
  crypto_sign_ed25519ph_init(&h.phState_);
  return h;
}

void ReleaseHasher::update(std::string_view piece) {
  auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  // Exactly one digest state receives each piece, following the choice made in make.
  if (sha512_) {
    crypto_hash_sha512_update(&sha512State_, p, piece.size());
  } else {
    crypto_hash_sha256_update(&sha256State_, p, piece.size());
  }
  if (prehashed_) crypto_sign_ed25519ph_update(&phState_, p, piece.size());
}

Error ReleaseHasher::finish(const std::string& expectedDigest, const std::string& signature,
                            const std::string& publicKey) {
  // The buffer is 64 bytes for sha512 and 32 for sha256.
  std::string digest(sha512_ ? crypto_hash_sha512_BYTES : crypto_hash_sha256_BYTES, '\0');
  auto* d = reinterpret_cast<unsigned char*>(digest.data());
  if (sha512_) {
    crypto_hash_sha512_final(&sha512State_, d);
  } else {
    crypto_hash_sha256_final(&sha256State_, d);
  }
  // An empty expected digest skips the comparison. Otherwise a different length or any differing
  // byte fails, and sodium_memcmp takes the same time wherever the bytes differ.
  if (!expectedDigest.empty() &&
      (expectedDigest.size() != digest.size() ||
       sodium_memcmp(expectedDigest.data(), digest.data(), digest.size()) != 0)) {
    return fail("digest mismatch");
  }
  if (signature.empty()) return fail("the release is not signed");
  // Wrong sizes are refused before libsodium reads fixed-size buffers from these strings.
  if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES) {
    return fail("signature verification failed");
  }
  auto* s = reinterpret_cast<const unsigned char*>(signature.data());
  auto* k = reinterpret_cast<const unsigned char*>(publicKey.data());
  // With ed25519ph the signature covers the file's pre-hash. Otherwise it covers the raw digest
  // bytes computed above, so the signer must have signed that digest.
  int rc = prehashed_ ? crypto_sign_ed25519ph_final_verify(&phState_, s, k)
                      : crypto_sign_verify_detached(s, d, digest.size(), k);
  if (rc != 0) return fail("signature verification failed");
  return {};
}

}  // namespace tesk::app
