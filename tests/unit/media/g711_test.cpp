#include "media/g711.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace tesk::media::g711 {
namespace {

struct EncodeCase {
  std::int16_t sample;
  std::uint8_t code;
  std::int16_t decoded;  // the reconstruction level of that code
};

// Values at the segment edges of the G.711 tables (A-law codes are even-bit inverted, u-law codes
// fully inverted, as on the wire).
TEST(G711, ALawSegmentEdges) {
  const EncodeCase cases[] = {
      {0, 0xD5, 8},          {15, 0xD5, 8},         {16, 0xD4, 24},        {255, 0xDA, 248},
      {256, 0xC5, 264},      {511, 0xCA, 504},      {512, 0xF5, 528},      {1023, 0xFA, 1008},
      {1024, 0xE5, 1056},    {4095, 0x9A, 4032},    {4096, 0x85, 4224},    {16383, 0xBA, 16128},
      {16384, 0xA5, 16896},  {32767, 0xAA, 32256},  {-1, 0x55, -8},        {-16, 0x55, -8},
      {-17, 0x54, -24},      {-256, 0x5A, -248},    {-257, 0x45, -264},    {-32768, 0x2A, -32256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(alawEncode(c.sample), c.code);
    EXPECT_EQ(alawDecode(c.code), c.decoded);
  }
}

TEST(G711, ULawSegmentEdges) {
  const EncodeCase cases[] = {
      {0, 0xFF, 0},          {3, 0xFF, 0},          {4, 0xFE, 8},          {123, 0xF0, 120},
      {124, 0xEF, 132},      {379, 0xE0, 372},      {380, 0xDF, 396},      {8059, 0xA0, 7932},
      {8060, 0x9F, 8316},    {32635, 0x80, 32124},  {32767, 0x80, 32124},  {-1, 0x7F, 0},
      {-4, 0x7F, 0},         {-5, 0x7E, -8},        {-124, 0x70, -120},   {-125, 0x6F, -132},    {-32768, 0x00, -32124},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(ulawEncode(c.sample), c.code);
    EXPECT_EQ(ulawDecode(c.code), c.decoded);
  }
}

// Every reconstruction level encodes back to its own code (u-law's two zeros share one level),
// and decoding is monotonic over the magnitude codes of each sign.
TEST(G711, EveryCodeRoundTripsAndLevelsAreOrdered) {
  for (int code = 0; code < 256; ++code) {
    auto c = static_cast<std::uint8_t>(code);
    EXPECT_EQ(alawEncode(alawDecode(c)), c) << code;
    if (c != 0x7F) {
      EXPECT_EQ(ulawEncode(ulawDecode(c)), c) << code;
    }
  }
  for (int m = 1; m < 128; ++m) {
    // A-law: magnitude m is code (m ^ 0x55) | 0x80 for positive levels.
    auto a = [](int mag) { return static_cast<std::uint8_t>((mag | 0x80) ^ 0x55); };
    EXPECT_LT(alawDecode(a(m - 1)), alawDecode(a(m))) << m;
    // u-law: larger magnitudes are smaller inverted codes.
    auto u = [](int mag) { return static_cast<std::uint8_t>(0xFF - mag); };
    EXPECT_LT(ulawDecode(u(m - 1)), ulawDecode(u(m))) << m;
  }
}

TEST(G711, BufferFormsMatchTheSampleForms) {
  const std::int16_t in[] = {0, 1000, -1000, 32767, -32768};
  std::uint8_t a[5], u[5];
  std::int16_t da[5], du[5];
  alawEncode(in, a);
  ulawEncode(in, u);
  alawDecode(a, da);
  ulawDecode(u, du);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(a[i], alawEncode(in[i]));
    EXPECT_EQ(u[i], ulawEncode(in[i]));
    EXPECT_EQ(da[i], alawDecode(a[i]));
    EXPECT_EQ(du[i], ulawDecode(u[i]));
  }
}

}  // namespace
}  // namespace tesk::media::g711
