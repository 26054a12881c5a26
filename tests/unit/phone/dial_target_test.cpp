#include "phone/dial_target.hpp"

#include <gtest/gtest.h>

#include "phone/connection_key.hpp"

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

TEST(DialTarget, Table) {
  struct Case {
    const char* dialled;
    config::Settings s;
    const char* want;
  } cases[] = {
      {"  tel:+55 (11) 4004-1234 ", settings("", false), "sip:+551140041234@pbx.example.com"},
      {"callto://4006", settings("", false), "sip:4006@pbx.example.com"},
      {"4006 ramal", settings("", false), "sip:4006ramal@pbx.example.com"},
      {"4006 ramal", settings("", true), "sip:4006@pbx.example.com"},
      {"123", settings("0", false), "sip:0123@pbx.example.com"},
      {"0123", settings("0", false), "sip:0123@pbx.example.com"},
      {"4006@other.example.com", settings("0", false), "sip:4006@other.example.com"},
      {"40 06@other", settings("0", false), "sip:40 06@other"},  // "@" keeps separators
      {"sips:1001@secure.example.com;transport=tls", settings("0", true),
       "sips:1001@secure.example.com;transport=tls"},
      {"TEL:123", settings("", false), "sip:TEL:123@pbx.example.com"},  // only lower case prefixes go
      {"1001", settings("", false, "pbx.example.com:5080"), "sip:1001@pbx.example.com:5080"},
      {"*8#", settings("", true), "sip:*8#@pbx.example.com"},
      {"   ", settings("", false), ""},
      {"abc", settings("0", true), "sip:0@pbx.example.com"},  // nothing left but the prefix
  };
  for (const auto& c : cases) EXPECT_EQ(targetText(c.dialled, c.s), c.want) << c.dialled;
}

TEST(DialTarget, PickupExtensionKeepsDialCharactersOnly) {
  EXPECT_EQ(keepDialCharacters("  40-06 "), "4006");
  EXPECT_EQ(keepDialCharacters("ramal"), "");
}

TEST(ConnectionKey, ChangesOnlyForAccountNetworkAndCodecLists) {
  config::Settings base = config::Defaults();
  const std::string key = connectionKey(base);
  struct Change {
    const char* what;
    void (*apply)(config::Settings&);
    bool reconnects;
  } changes[] = {
      {"dnd", [](config::Settings& s) { s.Calls.DoNotDisturb = true; }, false},
      {"mic gain", [](config::Settings& s) { s.Audio.MicGain = 10; }, false},
      {"theme", [](config::Settings& s) { s.App.Theme = "dark"; }, false},
      {"absent disabled list vs empty", [](config::Settings& s) { s.Calls.DisabledCodecs = std::vector<std::string>{}; }, false},
      {"display name", [](config::Settings& s) { s.Account.DisplayName = "Ana"; }, true},
      {"user agent", [](config::Settings& s) { s.Account.UserAgent = "x"; }, true},
      {"no-answer timeout", [](config::Settings& s) { s.Account.NoAnswerTimeout = 5; }, true},
      {"turn server", [](config::Settings& s) { s.Network.TurnServer = "turn:x"; }, true},
      {"codec order", [](config::Settings& s) { s.Calls.Codecs = std::vector<std::string>{"PCMU", "PCMA"}; }, true},
      {"disabled codecs", [](config::Settings& s) { s.Calls.DisabledCodecs = std::vector<std::string>{"PCMA"}; }, true},
      {"separator inside a field", [](config::Settings& s) { s.Account.DisplayName = "|"; }, true},
  };
  for (const auto& c : changes) {
    config::Settings s = config::clone(base);
    c.apply(s);
    EXPECT_EQ(connectionKey(s) != key, c.reconnects) << c.what;
  }
}
