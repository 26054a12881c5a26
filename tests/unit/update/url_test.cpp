/*
 * Checks that parseUrl reads addresses into a form whose text() stays the same when read again,
 * and that it refuses hosts that are neither names, IPv4 addresses nor bracketed IPv6 addresses.
 */
#include "app/update/url.hpp"

#include <gtest/gtest.h>

namespace tesk::app {
namespace {

TEST(UpdateUrl, ReadsAddressesThatWriteBackTheSame) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Written forms lowercase the scheme but keep the host's case, add "/" for an empty path, drop
  // port 443 for https and drop the fragment while keeping the query.
  const Case cases[] = {
      {"https://updates.example.com/stable.json", "https://updates.example.com/stable.json"},
      {"HTTP://Mirror-2.example.com:8080", "http://Mirror-2.example.com:8080/"},
      {"https://127.0.0.1:443/a?b=c#frag", "https://127.0.0.1/a?b=c"},
      {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443/x"},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.text);
    ASSERT_TRUE(u.ok()) << c.text;
    EXPECT_EQ(u->text(), c.written);
    // Reading the written text again must give back exactly that text.
    auto again = parseUrl(u->text());
    ASSERT_TRUE(again.ok()) << c.text;
    EXPECT_EQ(again->text(), c.written);
  }
}

TEST(UpdateUrl, RefusesHostsThatAreNoHostNames) {
  for (const char* text : {
           "https://a:b:443/",                  // a colon outside brackets
           "https://x\"y[2001:db8::1]:8443/a",  // quotes and a bracket inside a name
           "https://{host}/",
           "https://[2001:db8::g1]/",           // not an IPv6 address
           "https://[updates.example.com]/",
       }) {
    EXPECT_FALSE(parseUrl(text).ok()) << text;
  }
}

}  // namespace
}  // namespace tesk::app
