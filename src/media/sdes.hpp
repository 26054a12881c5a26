#pragma once
// SDES key exchange (RFC 4568): the "a=crypto" attribute and its master key material.
// Key material never reaches a log: it has no text form except the SDP attribute value.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tesk::media {

enum class CryptoSuite { AesCm128HmacSha1_80, AesCm128HmacSha1_32 };

std::string_view suiteName(CryptoSuite s);
std::optional<CryptoSuite> parseSuite(std::string_view name);

// 16-byte AES master key followed by the 14-byte master salt; wiped when destroyed.
class KeyMaterial {
 public:
  static constexpr std::size_t kSize = 30;

  KeyMaterial() = default;
  KeyMaterial(const KeyMaterial&) = default;
  KeyMaterial& operator=(const KeyMaterial&) = default;
  ~KeyMaterial();

  static Result<KeyMaterial> generate();
  static std::optional<KeyMaterial> fromBytes(std::span<const std::uint8_t> b);
  static std::optional<KeyMaterial> fromBase64(std::string_view text);
  std::string base64() const;
  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  friend bool operator==(const KeyMaterial&, const KeyMaterial&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

struct CryptoAttribute {
  unsigned tag = 1;
  CryptoSuite suite = CryptoSuite::AesCm128HmacSha1_80;
  KeyMaterial key;

  // "1 AES_CM_128_HMAC_SHA1_80 inline:<key>": for the SDP only.
  std::string sdpValue() const;
  friend bool operator==(const CryptoAttribute&, const CryptoAttribute&) = default;
};

// Parses one "a=crypto" value into what this side can use: a known suite and the first inline key
// of the right length; a key with an MKI, or any session parameter but a window size hint, makes
// the line unusable. Errors describe the line's fault and never carry the key.
Result<CryptoAttribute> parseCrypto(std::string_view value);

}  // namespace tesk::media
