/*
 * Checks that parseStunUrl accepts only plain stun URLs and that stunServers filters a list. The
 * accepted cases show that the scheme is matched regardless of case, that port 3478 is used when
 * none is given, and that an IPv6 host is written in brackets and comes back without them.
 */
#include "media/webrtc/stun_url.hpp"

#include <gtest/gtest.h>

namespace tesk::media::webrtc {
namespace {

TEST(StunUrl, ParsesHostAndPort) {
  struct Case {
    const char* url;
    StunServer want;
  };
  for (const auto& c : {Case{"stun:stun.example.net:19302", {"stun.example.net", 19302}},
                        Case{"stun:stun.example.net", {"stun.example.net", 3478}},
                        Case{"STUN:192.0.2.1:3479", {"192.0.2.1", 3479}},
                        Case{"stun:[2001:db8::1]:5000", {"2001:db8::1", 5000}},
                        Case{"stun:[2001:db8::1]", {"2001:db8::1", 3478}}}) {
    auto s = parseStunUrl(c.url);
    ASSERT_TRUE(s) << c.url << ": " << s.error().text();
    EXPECT_EQ(*s, c.want) << c.url;
  }
}

TEST(StunUrl, RefusesWhatIsNotAStunServer) {
  // Each of these must fail: other schemes, an empty host, a port that is empty, 0, above 65535 or
  // not numeric, an unclosed bracket, text after a bracket, user info, and a missing scheme.
  for (const char* url : {"turn:192.0.2.1:3478?transport=udp", "stuns:example.net", "stun:", "stun::3478",
                          "stun:example.net:", "stun:example.net:0", "stun:example.net:65536", "stun:example.net:x1",
                          "stun:[2001:db8::1", "stun:[2001:db8::1]x", "stun:user@example.net", "example.net:3478"}) {
    EXPECT_FALSE(parseStunUrl(url)) << url;
  }
}

TEST(StunUrl, ListKeepsTheUsableOnesInOrder) {
  // Entries that fail to parse are dropped rather than failing the whole list, and the rest keep
  // their input order.
  auto list = stunServers({"turn:192.0.2.9", "stun:b.example", "stun:a.example:1"});
  EXPECT_EQ(list, (std::vector<StunServer>{{"b.example", 3478}, {"a.example", 1}}));
}

}  // namespace
}  // namespace tesk::media::webrtc
