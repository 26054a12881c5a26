/*
 * Checks dialTarget: the first argument with a link scheme decides. sip and sips become lowercase
 * "sip:" with parameters and query cut but the user's case kept, tel and callto lose their scheme,
 * and an empty first link, an http link or no arguments give an empty string.
 */
#include "app/dial_target.hpp"

#include <gtest/gtest.h>

using tesk::app::dialTarget;

TEST(DialTarget, FirstLinkLikeArgumentDecides) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"SIP:1001;transport=tcp"}, "sip:1001"},
      {{"sips:2000"}, "sip:2000"},
      {{"sip://1001"}, "sip:1001"},
      {{"Tel:+55 11 5555-0000?x=1"}, "+55 11 5555-0000"},
      {{"callto://4321"}, "4321"},
      {{"--hidden", "tel:4321"}, "4321"},
      {{"tel:", "tel:99"}, ""},
      {{"sip:Alice@Example.org?subject=x;y"}, "sip:Alice@Example.org"},
      {{"tel:////5"}, "//5"},
      {{"--hidden", "http://x"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialTarget(c.args), c.want) << (c.args.empty() ? "" : c.args.back());
  }
}
