/*
 * Tests the helpers for outgoing calls: the dial time limit derived from the account, the outbound
 * proxy address with the default port for each transport, the form of the From tag, and the
 * splitting of the ICE server list.
 */
#include "phone/outgoing_rules.hpp"

#include <gtest/gtest.h>

#include "sip/register.hpp"

using namespace tesk;
using namespace tesk::phone;

TEST(OutgoingRules, TimeLimit) {
  // The limit is the no-answer timeout plus 5, with a floor of 15: 30 gives 35, and 10, 0 and -1
  // give 15.
  for (auto [set, want] : {std::pair{0, 15}, {-1, 15}, {10, 15}, {30, 35}}) {
    config::Account a;
    a.NoAnswerTimeout = set;
    EXPECT_EQ(dialTimeLimit(a).count(), want) << set;
  }
}

TEST(OutgoingRules, OutboundDestination) {
  struct Case {
    const char* server;
    const char* transport;
    const char* want;
  } cases[] = {
      {"", "udp", ""},
      {"proxy.example.com", "TLS", "proxy.example.com:5061"},
      {"proxy.example.com:5080", "tls", "proxy.example.com:5080"},
      {"proxy.example.com", "", "proxy.example.com:5060"},
      {"proxy.example.com", "wss", "proxy.example.com:443"},
      {"2001:db8::1", "udp", "[2001:db8::1]:5060"},
      {"[::1]", "udp", "[::1]:5060"},
      {"[::1]:5070", "udp", "[::1]:5070"},
      {"SIP:127.0.0.1", "udp", "127.0.0.1:5060"},
      {"SIPS:proxy.example.com", "tls", "proxy.example.com:5061"},
  };
  for (const auto& c : cases) {
    config::Account a;
    a.Server = c.server;
    a.Transport = c.transport;
    // Ports: 5061 for TLS in any case, 443 for wss, 5060 for udp or an empty transport. A bare
    // IPv6 host gets brackets, a sip: or sips: prefix is dropped, and an empty server gives an
    // empty result.
    EXPECT_EQ(outboundDestination(a), c.want) << c.server;
    // What the REGISTER is sent to as well.
    if (*c.want) {
      // Every non-empty destination must also be accepted as a REGISTER transaction's proxy
      // address.
      auto tx = sip::RegisterTransaction::create(Context::background(), *sip::UserAgent::create({}),
                                                 *sip::Uri::parse("sip:1001@example.com"), {.proxyAddress = c.want});
      EXPECT_TRUE(tx) << c.server << ": " << tx.error().text();
    }
  }
}

TEST(OutgoingRules, FromTagAlphabet) {
  // Tags are 16 alphanumeric characters, and two tags in a row differ.
  auto a = newFromTag(), b = newFromTag();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  for (char c : a + b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(OutgoingRules, IceURLs) {
  // Items are split on commas only; spaces around an item are trimmed, empty items are dropped,
  // and a tab inside an item stays.
  EXPECT_EQ(iceURLs("stun:a:3478, stun:b,,stun:c"), (std::vector<std::string>{"stun:a:3478", "stun:b", "stun:c"}));
  EXPECT_EQ(iceURLs(""), std::vector<std::string>{});
  EXPECT_EQ(iceURLs("stun:a\tx"), std::vector<std::string>{"stun:a\tx"});
}
