/*
 * Checks that parseVersion accepts semantic-version texts with an optional v or V prefix, that
 * compareVersions orders them by precedence, and that malformed texts are refused.
 */
#include <gtest/gtest.h>

#include "app/update/version.hpp"

namespace tesk::app {
namespace {

TEST(UpdateVersion, PrecedenceFollowsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Missing parts count as zero, leading zeros are ignored, numeric prerelease identifiers compare
  // as numbers and rank below alphanumeric ones, build metadata is ignored, and parts beyond 64
  // bits still compare.
  const Case cases[] = {
      {"2.0.6", "2.0.6", 0},       {"v2.1.0", "2.0.6", 1},     {"V2.0.6", "v2.0.6", 0},
      {"2.0.10", "2.0.9", 1},      {"10.0.0", "9.99.99", 1},   {"2.1", "2.1.0", 0},
      {"2", "2.0.1", -1},          {"2.0.6-rc.1", "2.0.6", -1}, {"2.0.6-rc.2", "2.0.6-rc.10", -1},
      {"2.0.6-alpha", "2.0.6-1", 1}, {"2.0.6-rc", "2.0.6-rc.1", -1}, {"2.0.6+build.7", "2.0.6", 0},
      {"002.0.6", "2.0.6", 0},     {"99999999999999999999.0.0", "99999999999999999998.9.9", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = parseVersion(c.a), b = parseVersion(c.b);
    ASSERT_TRUE(a && b);
    int got = compareVersions(*a, *b);
    // Only the sign of compareVersions is checked, folded to -1, 0 or 1.
    EXPECT_EQ((got > 0) - (got < 0), c.order);
  }
}

TEST(UpdateVersion, RejectsTextsThatAreNoVersion) {
  for (const char* bad : {"", "v", "latest", "1.2.3.4", "1..2", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3+", " 1.2.3",
                          "1.2.3 ", "-1.2.3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseVersion(bad));
  }
  // A hundred-digit text is refused, though twenty-digit parts are accepted above.
  EXPECT_FALSE(parseVersion(std::string(100, '1')));
}

}  // namespace
}  // namespace tesk::app
