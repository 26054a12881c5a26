/*
 * Tests the log line format and level filtering. formatLine is fed a fixed timestamp, so each
 * expected line can be compared exactly. A sink then collects the lines the debug and info calls
 * write.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

using tesk::log::Attr;
using tesk::log::Level;

TEST(Log, LineFormatAndQuoting) {
  struct Case {
    std::vector<Attr> attrs;
    std::string want;
  } cases[] = {
      {{}, "2026/01/02 03:04:05 WARN registro falhou"},
      {{{"tentativa", "3"}}, "2026/01/02 03:04:05 WARN registro falhou tentativa=3"},
      {{{"err", "no such host"}}, "2026/01/02 03:04:05 WARN registro falhou err=\"no such host\""},
      {{{"msg", ""}}, "2026/01/02 03:04:05 WARN registro falhou msg=\"\""},
      {{{"msg", "a=\"b\"\n"}}, "2026/01/02 03:04:05 WARN registro falhou msg=\"a=\\\"b\\\"\\n\""},
      {{{"device", "ação"}}, "2026/01/02 03:04:05 WARN registro falhou device=ação"},
  };
  for (const auto& c : cases) {
    // Values with a space, empty values, and values with quotes or newlines are quoted and
    // escaped. A non-ASCII word with no space stays bare.
    EXPECT_EQ(tesk::log::formatLine("2026/01/02 03:04:05", Level::Warn, "registro falhou", c.attrs), c.want);
  }
}

TEST(Log, DebugIsBelowTheWrittenLevelAndSinkGetsRecords) {
  std::vector<std::string> lines;
  tesk::log::setSink([&](const std::string& l) { lines.push_back(l); });
  // Debug is below the written level, so only the info call reaches the sink.
  tesk::log::debug("rx", "err", tesk::fail("x"));
  tesk::log::info("reconectando", "motivo", "rede", "n", 2, "ok", true);
  tesk::log::setSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO reconectando motivo=rede n=2 ok=true"), std::string::npos) << lines[0];
  // A '/' at index 4 checks that the line starts with a four-digit year and a slash.
  EXPECT_EQ(lines[0][4], '/');
}
