#pragma once
// Digest and signature checks of a downloaded release file (libsodium).
#include <sodium.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tesk::app {

// Standard Base64 (with padding) to bytes.
Result<std::string> decodeBase64(std::string_view text);

// Hashes the file as it arrives: its "sha256" or "sha512" digest and, for "ed25519ph", the pre-hash state.
class ReleaseHasher {
 public:
  // Fails for an unknown digest or signature algorithm, or "ed25519ph" without "sha512".
  static Result<ReleaseHasher> make(std::string_view digestAlgo, std::string_view signatureAlgo);

  void update(std::string_view piece);
  // Ends the hashing: compares the digest with the expected bytes (when there are any) and verifies the
  // signature with the public key. Call once.
  Error finish(const std::string& expectedDigest, const std::string& signature, const std::string& publicKey);

 private:
  bool sha512_ = false;
  bool prehashed_ = false;
  crypto_hash_sha256_state sha256State_{};
  crypto_hash_sha512_state sha512State_{};
  crypto_sign_ed25519ph_state phState_{};
};

}  // namespace tesk::app
