/*
 * Reads and writes the SDES crypto attribute and the 30-byte master key it carries. parseCrypto
 * splits the value into fields, maps the suite through parseSuite, vets session parameters and key
 * lifetimes, then hands the inline key to KeyMaterial::fromBase64; sdpValue goes back through
 * suiteName and base64. Buffers that held key bytes or their text are wiped with OPENSSL_cleanse
 * before release.
 */
#include "media/sdes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "media/random.hpp"

namespace tesk::media {
namespace {

// Four characters per three bytes: 30 / 3 * 4 = 40, with nothing left over to pad.
constexpr std::size_t kBase64Size = 40;  // 30 bytes, no padding

bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c); });
}

// Keeps empty pieces, so "a||b" gives three and empty input gives one; the result is never empty,
// which lets callers take front().
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s = s.substr(i + 1);
  }
}

// A plain decimal count or a power of two such as "2^31"; "2^" alone fails because allDigits
// rejects an empty exponent.
bool validLifetime(std::string_view s) {
  if (s.starts_with("2^")) return allDigits(s.substr(2));
  return allDigits(s);
}

}  // namespace

std::string_view suiteName(CryptoSuite s) {
  switch (s) {
    case CryptoSuite::AesCm128HmacSha1_80:
      return "AES_CM_128_HMAC_SHA1_80";
    case CryptoSuite::AesCm128HmacSha1_32:
      return "AES_CM_128_HMAC_SHA1_32";
  }
  return "";
}

std::optional<CryptoSuite> parseSuite(std::string_view name) {
  for (auto s : {CryptoSuite::AesCm128HmacSha1_80, CryptoSuite::AesCm128HmacSha1_32}) {
    if (name == suiteName(s)) return s;
  }
  return std::nullopt;
}

KeyMaterial::~KeyMaterial() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<KeyMaterial> KeyMaterial::generate() {
  KeyMaterial k;
  if (!randomBytes(k.bytes_)) return fail("srtp: random generator failed");
  return k;
}

std::optional<KeyMaterial> KeyMaterial::fromBytes(std::span<const std::uint8_t> b) {
  if (b.size() != kSize) return std::nullopt;
  KeyMaterial k;
  std::ranges::copy(b, k.bytes_.begin());
  return k;
}

std::optional<KeyMaterial> KeyMaterial::fromBase64(std::string_view text) {
  // 30 bytes fill 40 characters exactly: padding would hide a shorter key.
  if (text.size() != kBase64Size || text.find('=') != std::string_view::npos) return std::nullopt;
  std::array<std::uint8_t, kBase64Size> decoded{};
  // EVP_DecodeBlock returns three bytes per four characters without subtracting padding, or -1 on
  // a non-base64 character; with padding ruled out, 40 valid characters give exactly 30.
  int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  std::optional<KeyMaterial> out;
  if (n == static_cast<int>(kSize)) out = fromBytes(std::span(decoded.data(), kSize));
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return out;
}

std::string KeyMaterial::base64() const {
  // EVP_EncodeBlock writes a NUL after the 40 characters, hence the extra byte.
  std::array<unsigned char, kBase64Size + 1> out{};
  EVP_EncodeBlock(out.data(), bytes_.data(), static_cast<int>(bytes_.size()));
  std::string s(reinterpret_cast<const char*>(out.data()), kBase64Size);
  OPENSSL_cleanse(out.data(), out.size());
  return s;
}

std::string CryptoAttribute::sdpValue() const {
  return std::to_string(tag) + " " + std::string(suiteName(suite)) + " inline:" + key.base64();
}

Result<CryptoAttribute> parseCrypto(std::string_view value) {
  std::vector<std::string_view> f;
  for (auto part : split(value, ' ')) {
    if (!part.empty()) f.push_back(part);
  }
  if (f.size() < 3) return fail("crypto: missing fields");
  CryptoAttribute c;
  auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), c.tag);
  if (ec != std::errc() || p != f[0].data() + f[0].size() || f[0].size() > 9) return fail("crypto: bad tag");
  auto suite = parseSuite(f[1]);
  if (!suite) return fail("crypto: unsupported suite " + std::string(f[1]));
  c.suite = *suite;
  // Fields after the key are session parameters; a window size hint is tolerated and ignored.
  for (std::size_t i = 3; i < f.size(); ++i) {
    if (!f[i].starts_with("WSH=")) return fail("crypto: unsupported session parameter");
  }
  // Several keys may follow one another; the first one is used.
  auto keyParam = split(f[2], ';').front();
  if (!keyParam.starts_with("inline:")) return fail("crypto: unsupported key method");
  // Skips the 7 characters of "inline:"; then "KEY|2^20" gives {"KEY", "2^20"}, while
  // "KEY|2^20|1:4" fails at the MKI, spotted by its colon.
  auto parts = split(keyParam.substr(7), '|');
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].find(':') != std::string_view::npos) return fail("crypto: MKI not supported");
    if (!validLifetime(parts[i])) return fail("crypto: bad key lifetime");
  }
  auto key = KeyMaterial::fromBase64(parts.front());
  if (!key) return fail("crypto: bad key");
  c.key = *key;
  return c;
}

}  // namespace tesk::media
