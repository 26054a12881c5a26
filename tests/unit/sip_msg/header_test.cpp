/*
 * Table-driven checks of the header helpers. They cover how header names are made canonical and
 * compared, how a value is split at its top-level commas, how an ordered header list is looked up
 * and edited, and how semicolon parameters are parsed, edited and written. Each failing row prints
 * its input.
 */
#include "sip/header.hpp"

#include <gtest/gtest.h>

using tesk::sip::Headers;
using tesk::sip::Params;

// Compact one-letter forms and any letter case map to one spelling; an unknown name such as
// X-Custom, or the single letter q, comes back unchanged.
TEST(HeaderNames, CompactFormsAndCase) {
  struct Case {
    const char* name;
    const char* canonical;
  } cases[] = {
      {"v", "Via"},           {"VIA", "Via"},       {"f", "From"},          {"T", "To"},
      {"i", "Call-ID"},       {"call-id", "Call-ID"}, {"m", "Contact"},     {"l", "Content-Length"},
      {"c", "Content-Type"},  {"k", "Supported"},   {"s", "Subject"},       {"e", "Content-Encoding"},
      {"o", "Event"},         {"r", "Refer-To"},    {"b", "Referred-By"},   {"u", "Allow-Events"},
      {"cseq", "CSeq"},       {"www-authenticate", "WWW-Authenticate"},      {"X-Custom", "X-Custom"},
      {"q", "q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tesk::sip::canonicalName(c.name), c.canonical) << c.name;
    EXPECT_TRUE(tesk::sip::sameHeader(c.name, c.canonical)) << c.name;
  }
  // Names are compared through their canonical form, so "f" is From and not To, and a prefix such
  // as "Fro" does not match.
  EXPECT_FALSE(tesk::sip::sameHeader("f", "To"));
  EXPECT_FALSE(tesk::sip::sameHeader("From", "Fro"));
}

TEST(HeaderValues, SplitOutsideQuotesAndAngles) {
  struct Case {
    const char* value;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"a, b ,c", {"a", "b", "c"}},
      {"\"Doe, John\" <sip:j@x>, <sip:k@y;a=1,2>", {"\"Doe, John\" <sip:j@x>", "<sip:k@y;a=1,2>"}},
      {"\"a\\\",b\" <sip:x>", {"\"a\\\",b\" <sip:x>"}},
      {" , ,a,", {"a"}},
      {"", {}},
  };
  // Commas inside quotes or angle brackets do not split, and neither does a comma after a
  // backslash-escaped quote. Parts are trimmed and empty ones dropped, so " , ,a," gives just "a"
  // and "" gives nothing.
  for (const auto& c : cases) EXPECT_EQ(tesk::sip::splitValues(c.value), c.parts) << c.value;
}

TEST(Headers, LookupEditAndOrder) {
  Headers h;
  h.append("Via", "SIP/2.0/UDP a;branch=z9hG4bK1, SIP/2.0/UDP b;branch=z9hG4bK2");
  h.append("v", "SIP/2.0/UDP c;branch=z9hG4bK3");
  h.append("f", "<sip:a@x>;tag=1");
  h.append("WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\"");
  h.append("WWW-Authenticate", "Digest realm=\"r\", nonce=\"m\"");

  EXPECT_EQ(h.get("FROM"), "<sip:a@x>;tag=1");
  EXPECT_EQ(h.first("via"), "SIP/2.0/UDP a;branch=z9hG4bK1");
  // Values are counted across lines: two from the first Via line plus one from the compact "v"
  // line gives 3.
  EXPECT_EQ(h.values("Via").size(), 3u);
  EXPECT_EQ(h.values("www-authenticate").size(), 2u) << "challenges are not split at their commas";
  EXPECT_FALSE(h.has("To"));

  // Only the first comma value of the first line goes; once that line is empty it is removed, so
  // the second call leaves the "v" line's value on top.
  EXPECT_TRUE(h.removeFirstValue("Via"));
  EXPECT_EQ(h.get("Via"), "SIP/2.0/UDP b;branch=z9hG4bK2");
  EXPECT_TRUE(h.removeFirstValue("Via"));
  EXPECT_EQ(h.get("Via"), "SIP/2.0/UDP c;branch=z9hG4bK3");

  h.set("WWW-Authenticate", "Digest realm=\"z\", nonce=\"q\"");
  EXPECT_EQ(h.values("WWW-Authenticate"), std::vector<std::string_view>{"Digest realm=\"z\", nonce=\"q\""});
  h.prepend("Route", " <sip:p;lr> ");
  EXPECT_EQ(h.items().front().value, "<sip:p;lr>");
  // remove counts whole lines, and only one Via line is left here, so it returns 1 and then 0.
  EXPECT_EQ(h.remove("v"), 1u);
  EXPECT_EQ(h.remove("Via"), 0u);
  h.set("To", "<sip:b@y>");
  EXPECT_EQ(h.items().back().name, "To");
}

TEST(Params, ParseEditWrite) {
  auto p = Params::parse("branch=z9hG4bK77 ; rport;received=10.0.0.1;+sip.instance=\"<urn:uuid:1;2>\"");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->get("BRANCH"), "z9hG4bK77");
  EXPECT_EQ(p->get("rport"), "");
  EXPECT_TRUE(p->has("rport"));
  EXPECT_FALSE(p->has("maddr"));
  // A quoted value keeps its quotes, and the ";" inside it does not end the parameter.
  EXPECT_EQ(p->get("+sip.instance"), "\"<urn:uuid:1;2>\"");
  p->set("rport", "5062");
  p->remove("received");
  p->setFlag("lr");
  // set edits in place and keeps order, setFlag appends, and str() puts ";" before every
  // parameter.
  EXPECT_EQ(p->str(), ";branch=z9hG4bK77;rport=5062;+sip.instance=\"<urn:uuid:1;2>\";lr");
  for (const char* bad : {"=x", "a=\"x", "a=b c", "a b=c", "a=\"x\"y", "a;;b", ";", "a;\"b\""}) {
    EXPECT_FALSE(Params::parse(bad)) << bad;
  }
  EXPECT_EQ(tesk::sip::unquote("\"a\\\"b\\\\\""), "a\"b\\");
  EXPECT_EQ(tesk::sip::quote("a\"b\\"), "\"a\\\"b\\\\\"");
}
