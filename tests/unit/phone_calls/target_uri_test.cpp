/*
 * Checks how a dialled string and the call settings become a SIP target, case by case against the
 * expected parts. The helper below sets only the dial prefix, the stripping flag and the account
 * domain. Pickup cases set their codes directly. Errors are matched by their exact message text,
 * so a change of wording breaks these tests.
 */
#include "phone/target_uri.hpp"

#include <gtest/gtest.h>

using namespace tesk;
using namespace tesk::phone;

namespace {
config::Settings settings(std::string prefix, bool strip, std::string domain = "pbx.example.com") {
  config::Settings s;
  s.Calls.DialPrefix = std::move(prefix);
  s.Calls.StripNonDigits = strip;
  s.Account.Domain = std::move(domain);
  return s;
}
}  // namespace

TEST(TargetURI, BuildsAndParses) {
  struct Case {
    const char* dialled;
    config::Settings s;
    const char* scheme;
    const char* user;
    const char* host;
    std::optional<uint16_t> port;
  } cases[] = {
      {" 11 4004-1234 ", settings("", false), "sip", "1140041234", "pbx.example.com", {}},
      {"+55*12#", settings("", true), "sip", "+55*12#", "pbx.example.com", {}},
      {"123", settings("0", false), "sip", "0123", "pbx.example.com", {}},
      {"0123", settings("0", false), "sip", "0123", "pbx.example.com", {}},
      {"4006@host.example.net", settings("0", false), "sip", "4006", "host.example.net", {}},
      {"sip:alice@example.org:5070", settings("9", true), "sip", "alice", "example.org", 5070},
      {"sips:bob@secure.example.org", settings("", false), "sips", "bob", "secure.example.org", {}},
      {"1001", settings("", false, "pbx.example.com:5080"), "sip", "1001", "pbx.example.com", 5080},
  };
  for (const auto& c : cases) {
    auto uri = targetURI(c.dialled, c.s);
    ASSERT_TRUE(uri) << c.dialled << ": " << uri.error().text();
    EXPECT_EQ(uri->scheme, c.scheme) << c.dialled;
    EXPECT_EQ(uri->user, c.user) << c.dialled;
    EXPECT_EQ(uri->host, c.host) << c.dialled;
    EXPECT_EQ(uri->port, c.port) << c.dialled;
  }
}

TEST(TargetURI, Errors) {
  // Whitespace alone counts as empty; "sip:" must fail with a detail after the fixed prefix.
  auto empty = targetURI("  \t ", settings("", false));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "número vazio");
  auto bad = targetURI("sip:", settings("", false));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("destino inválido: ")) << bad.error().text();
  EXPECT_GT(bad.error().text().size(), std::string("destino inválido: ").size());
}

TEST(PickupTarget, CodesNamesAndErrors) {
  struct Case {
    const char* extension;
    const char* group;
    const char* direct;
    const char* domain;
    const char* wantUri;  // empty: the error
    const char* wantName;
  } cases[] = {
      {"", "*8", "**", "pbx.example.com", "sip:*8@pbx.example.com", "Captura do grupo"},
      {"  40-06 ", "*8", "**", "pbx.example.com:5080", "sip:**4006@pbx.example.com:5080", "Captura do ramal 4006"},
      {"ramal", "*8", "**", "sip:pbx.example.com", "sip:*8@pbx.example.com", "Captura do grupo"},
      {"", "", "**", "pbx.example.com", "", ""},
      {"4006", "*8", "", "pbx.example.com", "", ""},
  };
  // No extension, or one without digits ("ramal"), takes the group code. " 40-06 " keeps only its
  // digits behind the direct prefix (**4006). A scheme on the domain is dropped and its port kept.
  // The code a case needs being empty is the error.
  for (const auto& c : cases) {
    config::Settings s;
    s.Calls.PickupGroupCode = c.group;
    s.Calls.PickupDirectPrefix = c.direct;
    s.Calls.DialPrefix = "0";  // never applied to pickup codes
    s.Account.Domain = c.domain;
    auto t = pickupTarget(c.extension, s);
    if (std::string(c.wantUri).empty()) {
      ASSERT_FALSE(t) << c.extension;
      EXPECT_EQ(t.error().text(), "configure o código de captura em Config. → Chamadas");
      continue;
    }
    ASSERT_TRUE(t) << c.extension << ": " << t.error().text();
    EXPECT_EQ(t->uri.str(), c.wantUri);
    EXPECT_EQ(t->name, c.wantName);
  }
}

TEST(TargetURI, NumberShownIsUserOrHost) {
  // numberOf gives the URI's user, or its host when it has none.
  EXPECT_EQ(numberOf(*sip::Uri::parse("sip:1001@pbx")), "1001");
  EXPECT_EQ(numberOf(*sip::Uri::parse("sip:pbx.example.com")), "pbx.example.com");
}
