/*
 * Tests the JSON layer under the settings record: writeDocument's escaping and layout, the
 * ToJSON/FromJSON round trip, and DecodeJSON's rules for merging a document into an existing
 * Settings record. Decode tests start from a known record, decode into it and compare with that
 * record plus the edits a case expects, so kept, replaced and reset values can be told apart.
 * Errors are checked only by the text they contain: a field path such as audio.micGain, the
 * settings: prefix, or the absence of the value itself. Invalid UTF-8 and lone surrogates are read
 * as U+FFFD rather than rejected.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/json.hpp"
#include "config/settings.hpp"

namespace tesk::config {
namespace {

// Wraps a bare string in a Document, so its escaping is tested apart from any settings layout.
std::string writtenString(const std::string& text) { return writeDocument(Document(text)); }

TEST(Writer, EscapesTextForHtmlAndScriptContexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"ligação — ☎ 😀 \x7f", "\"ligação — ☎ 😀 \x7f\""},
      {"\xff", R"("\ufffd")"},             // stray byte
      {"\xe2\x80", R"("\ufffd\ufffd")"},   // cut-off sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},   // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = writtenString(c.in);
    EXPECT_EQ(out, c.want);
    // Every escaped output must also be accepted by Document::accept.
    EXPECT_TRUE(Document::accept(out));
  }
}

TEST(Writer, LaysOutListsAndOmitsAnEmptyBookmark) {
  Settings s = Defaults();
  s.Audio.RingDevices = std::vector<std::string>{};
  s.Calls.Codecs.reset();
  s.Calls.DisabledCodecs = std::vector<std::string>{"G729", "opus"};
  std::string out = ToJSON(s);
  // An empty list stays [] on its key's line, a reset optional list is written as null, and list
  // items go one per line, two spaces deeper than their key.
  EXPECT_NE(out.find("\n    \"ringDevices\": [],\n"), std::string::npos);
  EXPECT_NE(out.find("\n    \"codecs\": null,\n"), std::string::npos);
  EXPECT_NE(out.find("\n    \"disabledCodecs\": [\n      \"G729\",\n      \"opus\"\n    ],\n"), std::string::npos);
  // An empty bookmark leaves out its key entirely rather than writing an empty string.
  EXPECT_EQ(out.find("recordingsBookmark"), std::string::npos);

  s.Calls.RecordingsBookmark = "bm";
  out = ToJSON(s);
  // Once set, the bookmark takes its fixed place between maxHistory and pickupGroupCode.
  EXPECT_NE(out.find("\"maxHistory\": 500,\n    \"recordingsBookmark\": \"bm\",\n    \"pickupGroupCode\""),
            std::string::npos);
}

TEST(Writer, WritesEmptyObjectsAndNestedDocuments) {
  Document d = Document::parse(R"({"a": {}, "b": [1, [true, null]], "c": -7})");
  // Two spaces per nesting level, empty objects kept inline as {}, and no newline after the
  // closing brace.
  EXPECT_EQ(writeDocument(d), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    [\n      true,\n      null\n    ]\n  ],\n"
                              "  \"c\": -7\n}");
}

TEST(Codec, RoundTripsEveryKindOfValue) {
  Settings s = Defaults();
  s.Account.Password = "p\"a\\s<s>&\u2028";
  s.Account.DisplayName = "José — ☎\n";
  s.Account.LocalPort = -1;
  // These are the int64 limits; the minimum is written as minus the maximum, minus one, because
  // 9223372036854775808 is not a valid signed literal.
  s.Account.RegisterExpires = 9223372036854775807;
  s.Network.RTPPortMin = -9223372036854775807 - 1;
  s.Audio.RingDevices = std::vector<std::string>{};
  s.Calls.Codecs.reset();
  s.Calls.DisabledCodecs = std::vector<std::string>{"", "PCMU"};
  s.Calls.RecordingsBookmark = "bookmark";
  s.App.DebugSIP = true;

  auto back = FromJSON(ToJSON(s));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, s);

  Settings overDefaults = Defaults();
  // DecodeJSONValue returns an Error that is false on success; decoding over a fresh Defaults
  // record yields s, since every member is present in the encoded value.
  EXPECT_FALSE(DecodeJSONValue(ToJSONValue(s), overDefaults));
  EXPECT_EQ(overDefaults, s);
}

struct DecodeCase {
  const char* name;
  const char* json;
  const char* errorMentions;  // nullptr: no error expected
  std::function<void(Settings&)> expect;  // applied to the starting record
};

// Starts from a record with a few non-default values, so "keeps the member" is distinguishable from
// "back to its default".
Settings startRecord() {
  Settings s = Defaults();
  s.Audio.MicGain = 7;
  s.Account.Username = "1001";
  s.Calls.DisabledCodecs = std::vector<std::string>{"PCMU"};
  return s;
}

TEST(Codec, ReadingRules) {
  // Each case decodes into startRecord and is compared with startRecord after the case's expect
  // edit, so an empty edit asserts the record came through unchanged.
  const DecodeCase cases[] = {
      {"unknown keys ignored", R"({"extra": 1, "audio": {"bogus": true, "callVolume": 5}})", nullptr,
       [](Settings& s) { s.Audio.CallVolume = 5; }},
      {"keys match in exact case only", R"({"audio": {"MicGain": 5}, "Audio": {"micGain": 6}})", nullptr,
       [](Settings&) {}},
      {"null keeps a value", R"({"audio": {"micGain": null}, "account": {"username": null}})", nullptr,
       [](Settings&) {}},
      {"null keeps a whole section", R"({"audio": null})", nullptr, [](Settings&) {}},
      {"null makes a list absent", R"({"calls": {"disabledCodecs": null, "codecs": null}})", nullptr,
       [](Settings& s) {
         s.Calls.DisabledCodecs.reset();
         s.Calls.Codecs.reset();
       }},
      {"a list replaces the whole list", R"({"audio": {"ringDevices": ["a1b2", ""]}})", nullptr,
       [](Settings& s) { s.Audio.RingDevices = std::vector<std::string>{"a1b2", ""}; }},
      {"a null list element is empty text", R"({"audio": {"ringDevices": [null, "x"]}})", nullptr,
       [](Settings& s) { s.Audio.RingDevices = std::vector<std::string>{"", "x"}; }},
      {"whole numbers in any notation", R"({"audio": {"micGain": 50.0, "ringVolume": 1e2, "callVolume": -0.0}})",
       nullptr,
       [](Settings& s) {
         // 50.0, 1e2 and -0.0 are taken because each has a whole value; -0.0 reads as 0.
         s.Audio.MicGain = 50;
         s.Audio.RingVolume = 100;
         s.Audio.CallVolume = 0;
       }},
      {"largest integer", R"({"account": {"localPort": 9223372036854775807}})", nullptr,
       [](Settings& s) { s.Account.LocalPort = 9223372036854775807; }},
      {"fraction for an integer", R"({"audio": {"micGain": 50.5, "callVolume": 50}})", "audio.micGain",
       [](Settings& s) { s.Audio.CallVolume = 50; }},
      {"integer beyond 64 bits", R"({"account": {"localPort": 9223372036854775808}})", "account.localPort",
       [](Settings&) {}},
      {"huge whole double", R"({"account": {"localPort": 1e300}})", "account.localPort", [](Settings&) {}},
      {"text for an integer", R"({"audio": {"micGain": "50"}})", "audio.micGain", [](Settings&) {}},
      {"integer for true/false", R"({"app": {"debugSip": 1}})", "app.debugSip", [](Settings&) {}},
      {"number for text", R"({"account": {"domain": 5}})", "account.domain", [](Settings&) {}},
      {"object for a list", R"({"calls": {"codecs": {"a": 1}}})", "calls.codecs", [](Settings&) {}},
      {"number inside a list keeps the list", R"({"calls": {"codecs": ["PCMU", 8]}})", "calls.codecs",
       [](Settings&) {}},
      {"section of the wrong type", R"({"audio": 5, "app": {"theme": "dark"}})", "audio",
       [](Settings& s) { s.App.Theme = "dark"; }},
      {"first error is reported, the rest still read",
       R"({"app": {"theme": 1, "accentColor": "#000"}, "account": {"enabled": "yes", "server": "pbx"}})",
       "account.enabled",
       [](Settings& s) {
         // app.theme comes first in the text, yet account.enabled is the error reported, so errors
         // follow the record's order of sections, not the document's; the good keys beside both
         // bad values are still applied.
         s.Account.Server = "pbx";
         s.App.AccentColor = "#000";
       }},
      {"top-level null changes nothing", "null", nullptr, [](Settings&) {}},
      {"top-level list", "[]", "expected an object", [](Settings&) {}},
      {"malformed document taken whole or not at all", R"({"audio": {"callVolume": 5}, "app": {"theme": )",
       "settings:", [](Settings&) {}},
      {"trailing garbage", R"({"audio": {"callVolume": 5}} x)", "settings:", [](Settings&) {}},
      {"empty input", "", "settings:", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings got = startRecord();
    Error err = DecodeJSON(c.json, got);
    Settings want = startRecord();
    c.expect(want);
    EXPECT_EQ(got, want);
    // The record comparison above applies even when an error is expected, which is how partly
    // applied decodes are checked.
    if (c.errorMentions) {
      EXPECT_TRUE(err.contains(c.errorMentions)) << err.text();
    } else {
      EXPECT_FALSE(err) << err.text();
    }
  }
}

TEST(Codec, TextThatIsNotValidUnicodeIsReadAsReplacementCharacters) {
  const struct {
    const char* name;
    std::string raw;   // the JSON string's content as written in the file
    std::string want;  // the text read
  } cases[] = {
      {"valid text untouched", "Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "Jos\u00e9 \u20ac \U0001F600"},
      {"one Latin-1 byte", "Jos\xe9 Silva", "Jos\uFFFD Silva"},
      {"Latin-1 before a continuation-looking byte", "\xe9\xa9x", "\uFFFD\uFFFDx"},
      {"a sequence cut short", "a\xf0\x9f\x98", "a\uFFFD\uFFFD\uFFFD"},
      {"overlong form", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lone high surrogate escape", "a\\ud800b", "a\uFFFDb"},
      {"lone low surrogate escape", "\\uDC00", "\uFFFD"},
      {"high surrogate before another high one", "\\ud800\\ud83d\\ude00", "\uFFFD\U0001F600"},
      {"surrogate pair untouched", "\\ud83d\\ude00", "\U0001F600"},
      {"escaped backslash before u", "\\\\ud800", "\\ud800"},
      {"escaped quote keeps the string open", "\\\"\\ud800", "\"\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Defaults();
    // The raw text is spliced between quotes so its bytes and escapes reach the decoder exactly as
    // written; the username after it shows that reading went on past the repaired string.
    Error err = DecodeJSON("{\"account\": {\"displayName\": \"" + c.raw + "\", \"username\": \"1001\"}}", s);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(s.Account.DisplayName, c.want);
    EXPECT_EQ(s.Account.Username, "1001");
  }
  Settings s = Defaults();
  EXPECT_TRUE(DecodeJSON("{\"account\": \xe9}", s)) << "a bad byte outside text is still malformed JSON";
}

TEST(Codec, ErrorsNeverQuoteTheValue) {
  // Wrong type, text cut off, raw line break and a bare word: each fails, and the error must not
  // repeat the value, which here is a password.
  const char* docs[] = {
      R"({"account": {"password": ["hunter2"]}})",
      R"({"account": {"password": "hunter2)",
      "{\"account\": {\"password\": \"hunter2\n\"}}",  // raw line break inside the text
      R"({"account": {"password": hunter2}})",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    Settings s = Defaults();
    Error err = DecodeJSON(doc, s);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.contains("hunter")) << err.text();
  }
}

TEST(Codec, FromJsonStartsFromTheDefaultsAndFailsOnAnyError) {
  // Unlike DecodeJSON, FromJSON starts from Defaults, applies what the document sets, and returns
  // no record at all if any key or the syntax fails.
  auto partial = FromJSON(R"({"audio": {"micGain": 40}})");
  ASSERT_TRUE(partial.ok());
  Settings want = Defaults();
  want.Audio.MicGain = 40;
  EXPECT_EQ(*partial, want);

  EXPECT_FALSE(FromJSON(R"({"audio": {"micGain": "40"}})").ok());
  EXPECT_FALSE(FromJSON("{").ok());
}

}  // namespace
}  // namespace tesk::config
