/*
 * Tests how SDP crypto attribute values are read into a tag, a suite and key material, how
 * unusable lines are refused, and how generated keys survive a round trip. Each test hands a value
 * string to parseCrypto and checks either the resulting CryptoAttribute or its error. The last
 * test instead builds an attribute from freshly generated KeyMaterial, writes it with sdpValue and
 * parses that text back.
 */
#include "media/sdes.hpp"

#include <gtest/gtest.h>

namespace tesk::media {
namespace {

// 30 bytes 0x00..0x1D in base64.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";

// The cases vary the spacing, give a lifetime both as 2^20 and as 1048576, add a trailing session
// parameter, or list several keys. Every case carries the same key, so each must yield exactly
// kKey.
TEST(Sdes, ParsesUsableCryptoLines) {
  const struct {
    const char* value;
    unsigned tag;
    CryptoSuite suite;
  } cases[] = {
      {"1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", 1,
       CryptoSuite::AesCm128HmacSha1_80},
      {"2 AES_CM_128_HMAC_SHA1_32 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd|2^20", 2,
       CryptoSuite::AesCm128HmacSha1_32},
      {"7  AES_CM_128_HMAC_SHA1_80  inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd|1048576 WSH=64", 7,
       CryptoSuite::AesCm128HmacSha1_80},
      // Only the first of several keys is taken.
      {"3 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd;inline:zzzz", 3,
       CryptoSuite::AesCm128HmacSha1_80},
  };
  for (const auto& c : cases) {
    auto a = parseCrypto(c.value);
    ASSERT_TRUE(a.ok()) << c.value << ": " << a.error().text();
    EXPECT_EQ(a->tag, c.tag);
    EXPECT_EQ(a->suite, c.suite);
    // The key is checked both as base64 text and as raw bytes, at index 0 and at index 29, the
    // last of its 30 bytes.
    EXPECT_EQ(a->key.base64(), kKey);
    EXPECT_EQ(a->key.bytes()[0], 0x00);
    EXPECT_EQ(a->key.bytes()[29], 0x1D);
  }
}

// The refused lines cover an empty value, a missing key, a tag that is not a number, suites not on
// the accepted list, a key method other than inline, keys one byte short and one byte long, a
// stray character in the key, an extra field after the lifetime, a lifetime that is not a number,
// and two session parameters.
TEST(Sdes, RefusesLinesItCannotUseWithoutShowingTheKey) {
  const char* cases[] = {
      "",
      "1 AES_CM_128_HMAC_SHA1_80",
      "x AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd",
      "1 AES_256_CM_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd",
      "1 F8_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd",
      "1 AES_CM_128_HMAC_SHA1_80 uri:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd",
      "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx",      // 29 bytes
      "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg",  // 31 bytes
      "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx!d",
      "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd|2^20|1:4",
      "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd|forever",
      "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd UNENCRYPTED_SRTP",
      "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd KDR=1",
  };
  for (const char* c : cases) {
    auto a = parseCrypto(c);
    ASSERT_FALSE(a.ok()) << c;
    // The error must not echo the key: "AAECAwQF" opens the key text in most of the cases, so any
    // message that quoted the input line would fail here.
    EXPECT_FALSE(a.error().contains("AAECAwQF")) << a.error().text();
  }
}

// Two generated keys must differ, and a base64 round trip must give back equal material. An
// attribute written with sdpValue, using tag 5 and the 32-bit suite, must parse back equal in
// every field.
TEST(Sdes, GeneratedKeysAreFreshAndRoundTrip) {
  auto a = KeyMaterial::generate();
  auto b = KeyMaterial::generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  auto back = KeyMaterial::fromBase64(a->base64());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *a);

  CryptoAttribute c{5, CryptoSuite::AesCm128HmacSha1_32, *a};
  auto parsed = parseCrypto(c.sdpValue());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, c);
}

}  // namespace
}  // namespace tesk::media
