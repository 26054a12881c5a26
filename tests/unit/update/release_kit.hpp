#pragma once
// Signing keys made at test time, signed manifest entries and a scratch install folder for the tests.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace tesk::app::testing {

struct SigningKeys {
  std::string publicKey;  // 32 bytes
  std::string secretKey;  // 64 bytes
  std::string publicBase64() const;
};
SigningKeys makeSigningKeys();

std::string base64(const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

enum class Signing { Ed25519Sha256, Ed25519Sha512, Ed25519ph };

// One "artifacts" element for this system with the file's digest and signature.
nlohmann::json signedArtifact(const std::string& file, const SigningKeys& keys, const std::string& url,
                              Signing signing = Signing::Ed25519Sha256);

// {"schemaVersion": 1, "version", "notes", "artifacts": [artifact]}
nlohmann::json manifestWith(const std::string& version, const nlohmann::json& artifact,
                            const std::string& notes = "Correções.");

// A temporary folder removed with this object.
struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

}  // namespace tesk::app::testing
