/*
 * Builds everything the update tests need to act as a release publisher, using libsodium.
 * makeSigningKeys makes Ed25519 key pairs, and base64 uses the standard alphabet with padding.
 * signedArtifact hashes a file and signs it, producing one manifest artifact entry, and
 * manifestWith wraps such an entry in a schema-1 manifest. readFile and TempDir give the tests a
 * program file to compare and a scratch folder that is removed afterwards. makeSigningKeys calls
 * sodium_init before libsodium makes keys.
 */
#include "release_kit.hpp"

#include <sodium.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "app/update/manifest.hpp"

namespace tesk::app::testing {

namespace {

// Views the string's bytes as unsigned char without copying them.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string SigningKeys::publicBase64() const { return base64(publicKey); }

SigningKeys makeSigningKeys() {
  // sodium_init returns 1 if already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  SigningKeys k{std::string(crypto_sign_PUBLICKEYBYTES, '\0'), std::string(crypto_sign_SECRETKEYBYTES, '\0')};
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(k.publicKey.data()),
                      reinterpret_cast<unsigned char*>(k.secretKey.data()));
  return k;
}

std::string base64(const std::string& data) {
  // The encoded length counts a terminating zero: 32 bytes need 44 characters plus 1.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes(data), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a missing file gives an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

nlohmann::json signedArtifact(const std::string& file, const SigningKeys& keys, const std::string& url,
                              Signing signing) {
  // Ed25519Sha512 and Ed25519ph both publish a SHA-512 digest; only Ed25519Sha256 uses SHA-256.
  bool sha512 = signing != Signing::Ed25519Sha256;
  std::string digest(sha512 ? crypto_hash_sha512_BYTES : crypto_hash_sha256_BYTES, '\0');
  auto* d = reinterpret_cast<unsigned char*>(digest.data());
  if (sha512) {
    crypto_hash_sha512(d, bytes(file), file.size());
  } else {
    crypto_hash_sha256(d, bytes(file), file.size());
  }
  std::string sig(crypto_sign_BYTES, '\0');
  auto* s = reinterpret_cast<unsigned char*>(sig.data());
  // Ed25519ph signs libsodium's own SHA-512 of the file itself, not the digest computed above,
  // although that digest is still published.
  if (signing == Signing::Ed25519ph) {
    crypto_sign_ed25519ph_state st;
    crypto_sign_ed25519ph_init(&st);
    crypto_sign_ed25519ph_update(&st, bytes(file), file.size());
    crypto_sign_ed25519ph_final_create(&st, s, nullptr, bytes(keys.secretKey));
  } else {
    // Plain Ed25519 signs the 32- or 64-byte digest, not the file.
    crypto_sign_detached(s, nullptr, d, digest.size(), bytes(keys.secretKey));
  }
  // The platform is "linux" and the arch is this system's first, so the updater finds an artifact
  // matching it.
  return {{"url", url},
          {"filename", "morlind-tesk"},
          {"filetype", "binary"},
          {"size", file.size()},
          {"platform", "linux"},
          {"arch", thisSystem().archs.front()},
          {"digestAlgo", sha512 ? "sha512" : "sha256"},
          {"digest", base64(digest)},
          {"signatureAlgo", signing == Signing::Ed25519ph ? "ed25519ph" : "ed25519"},
          {"signature", base64(sig)}};
}

// Passes version through unchanged, so "v" and "V" prefixes reach the updater; the channel, date
// and empty metadata are fixed.
nlohmann::json manifestWith(const std::string& version, const nlohmann::json& artifact, const std::string& notes) {
  return {{"schemaVersion", 1},
          {"version", version},
          {"channel", "stable"},
          {"name", "Morlind Tesk " + version},
          {"notes", notes},
          {"publishedAt", "2026-12-01T10:00:00Z"},
          {"artifacts", nlohmann::json::array({artifact})},
          {"metadata", nlohmann::json::object()}};
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tesk-update-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place with a unique name.
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions come back first, so remove_all can empty a folder that a test made
  // read-only; errors are only collected in ec, so the destructor does not throw.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path, ec);
}

}  // namespace tesk::app::testing
