#include "phone/dial_target.hpp"

#include <gtest/gtest.h>

#include "phone/connection_key.hpp"

using namespace tesk;
using namespace tesk::phone;

namespace {
// Settings differing from default-constructed ones only in the dial prefix, the strip-non-digits
// flag and the account domain, the three fields the dial table varies.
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
      // Schemes in any case (RFC 3261 19.1.4).
      {"TEL:123", settings("", false), "sip:123@pbx.example.com"},
      {"SIP:1001@pbx.example.com", settings("9", true), "SIP:1001@pbx.example.com"},
      {"SIPS:1001@secure.example.com", settings("", false), "SIPS:1001@secure.example.com"},
      // The domain field's forms give the URI's host part.
      {"1001", settings("", false, "[::1]"), "sip:1001@[::1]"},
      {"1001", settings("", false, "SIP:127.0.0.1"), "sip:1001@127.0.0.1"},
      {"1001", settings("", false, "sips:pbx.example.com:5081"), "sip:1001@pbx.example.com:5081"},
      {"1001", settings("", false, "pbx.example.com:5080"), "sip:1001@pbx.example.com:5080"},
      {"*8#", settings("", true), "sip:*8#@pbx.example.com"},
      {"   ", settings("", false), ""},
      {"abc", settings("0", true), "sip:0@pbx.example.com"},  // nothing left but the prefix
  };
  // The dialled text is streamed with each failure to name the failing row.
  for (const auto& c : cases) EXPECT_EQ(targetText(c.dialled, c.s), c.want) << c.dialled;
}

// Spaces and dashes are dropped, and letters alone leave an empty string.
TEST(DialTarget, PickupExtensionKeepsDialCharactersOnly) {
  EXPECT_EQ(keepDialCharacters("  40-06 "), "4006");
  EXPECT_EQ(keepDialCharacters("ramal"), "");
}

// Each row says how far its change reaches. A Line change must alter both keys, a Registration
// change only the registration key, and a Call change neither.
TEST(ConnectionKey, LineAndRegistrationChangeOnlyWithWhatTheyAreMadeOf) {
  config::Settings base = config::Defaults();
  const std::string line = lineKey(base);
  const std::string registration = registrationKey(base);
  enum Reach { Call, Registration, Line };  // how far the change reaches: the next call, a REGISTER, a new line
  struct Change {
    const char* what;
    void (*apply)(config::Settings&);
    Reach reach;
  } changes[] = {
      {"dnd", [](config::Settings& s) { s.Calls.DoNotDisturb = true; }, Call},
      {"mic gain", [](config::Settings& s) { s.Audio.MicGain = 10; }, Call},
      {"display name", [](config::Settings& s) { s.Account.DisplayName = "Ana"; }, Call},
      {"no-answer timeout", [](config::Settings& s) { s.Account.NoAnswerTimeout = 5; }, Call},
      {"media encryption", [](config::Settings& s) { s.Account.MediaEncryption = "sdes"; }, Call},
      {"turn server", [](config::Settings& s) { s.Network.TurnServer = "turn:x"; }, Call},
      {"external address", [](config::Settings& s) { s.Network.ExternalIP = "192.0.2.1"; }, Call},
      {"codec order", [](config::Settings& s) { s.Calls.Codecs = std::vector<std::string>{"PCMU", "PCMA"}; }, Call},
      {"disabled codecs", [](config::Settings& s) { s.Calls.DisabledCodecs = std::vector<std::string>{"PCMA"}; }, Call},
      {"user agent", [](config::Settings& s) { s.Account.UserAgent = "x"; }, Registration},
      {"password", [](config::Settings& s) { s.Account.Password = "x"; }, Registration},
      {"auth user", [](config::Settings& s) { s.Account.AuthUsername = "x"; }, Registration},
      {"expiry", [](config::Settings& s) { s.Account.RegisterExpires = 60; }, Registration},
      {"disabled", [](config::Settings& s) { s.Account.Enabled = !s.Account.Enabled; }, Registration},
      {"user", [](config::Settings& s) { s.Account.Username = "x"; }, Line},
      {"server", [](config::Settings& s) { s.Account.Server = "pbx:5080"; }, Line},
      {"transport", [](config::Settings& s) { s.Account.Transport = "tcp"; }, Line},
      {"local port", [](config::Settings& s) { s.Account.LocalPort = 5077; }, Line},
      {"separator inside a field", [](config::Settings& s) { s.Account.Username = "\",\""; }, Line},
  };
  for (const auto& c : changes) {
    // Each row starts again from the defaults, so only its own change is measured.
    config::Settings s = config::clone(base);
    c.apply(s);
    // The second check expects the registration key to move for Line changes too. The "separator
    // inside a field" row puts a quoted comma in the user name, and the line key must still differ
    // from the default one.
    EXPECT_EQ(lineKey(s) != line, c.reach == Line) << c.what;
    EXPECT_EQ(registrationKey(s) != registration, c.reach != Call) << c.what;
  }
}
