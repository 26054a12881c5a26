/*
 * Table-driven checks of Uri::parse and its helpers. Each accepted text has its parts compared
 * field by field, its str() output compared with the input or a normalised form, and that output
 * parsed again into an equal Uri. A second list must all be rejected, and the third test covers
 * shortForm, the sip builder and the escaping helpers.
 */
#include "sip/uri.hpp"

#include <gtest/gtest.h>

using tesk::sip::Uri;

TEST(Uri, ParsesParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;  // nullptr: none
    const char* host;
    int port;  // -1: none
    const char* params;
    size_t headers;
    const char* written;  // str() when it differs from text
  } cases[] = {
      {"sip:alice@example.com", "sip", "alice", nullptr, "example.com", -1, "", 0, nullptr},
      {"SIPS:bob:secret@10.0.0.1:5061;transport=tcp", "sips", "bob", "secret", "10.0.0.1", 5061, ";transport=tcp", 0,
       "sips:bob:secret@10.0.0.1:5061;transport=tcp"},
      {"sip:[2001:db8::10]:5070;lr", "sip", "", nullptr, "2001:db8::10", 5070, ";lr", 0, nullptr},
      {"sip:user@[::1]", "sip", "user", nullptr, "::1", -1, "", 0, nullptr},
      {"sip:example.com", "sip", "", nullptr, "example.com", -1, "", 0, nullptr},
      {"sip:+5511999990000@pbx.local;user=phone", "sip", "+5511999990000", nullptr, "pbx.local", -1, ";user=phone",
       0, nullptr},
      {"sip:bob@b.com?Replaces=a1%3Bto-tag%3Dx&Subject=hi", "sip", "bob", nullptr, "b.com", -1, "", 2, nullptr},
      {"sip:user;par=u%40example.net@example.com", "sip", "user;par=u%40example.net", nullptr, "example.com", -1,
       "", 0, nullptr},
      {"sip:%61lice@atlanta.com;transport=TCP", "sip", "%61lice", nullptr, "atlanta.com", -1, ";transport=TCP", 0,
       nullptr},
      {"sip:alice@host:0", "sip", "alice", nullptr, "host", 0, "", 0, nullptr},
      {"tel:+1-201-555-0123;phone-context=example.com", "tel", "+1-201-555-0123", nullptr, "", -1,
       ";phone-context=example.com", 0, nullptr},
      {"mailto:alice@example.com", "mailto", "", nullptr, "", -1, "", 0, nullptr},
  };
  for (const auto& c : cases) {
    auto u = Uri::parse(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->user, c.user) << c.text;
    EXPECT_EQ(u->hasPassword, c.password != nullptr) << c.text;
    if (c.password) {
      EXPECT_EQ(u->password, c.password) << c.text;
    }
    EXPECT_EQ(u->host, c.host) << c.text;
    // The port is optional, and -1 in the table stands for none, so an unset port and port 0 stay
    // distinct: "sip:alice@host:0" expects 0.
    EXPECT_EQ(u->port ? int(*u->port) : -1, c.port) << c.text;
    // params.str() keeps the leading ';' and the case it was read with, as in ";transport=TCP".
    EXPECT_EQ(u->params.str(), c.params) << c.text;
    EXPECT_EQ(u->headers.size(), c.headers) << c.text;
    // In this table only the scheme's case changes: "SIPS:" is written back as "sips:", while
    // escapes such as "%61lice" are written back as they were read.
    EXPECT_EQ(u->str(), c.written ? c.written : c.text);
    // Round trip: parsing what str() wrote must give an equal Uri, so str() has to keep enough to
    // rebuild every field.
    auto again = Uri::parse(u->str());
    ASSERT_TRUE(again) << u->str();
    EXPECT_EQ(*again, *u) << c.text;
  }
}

TEST(Uri, RejectsMalformed) {
  // Each text breaks one rule: no scheme or nothing after it, an empty user or host, port 65536 or
  // a non-digit port, an unclosed or bad bracketed host, a space, an unterminated quote, a short
  // escape "%4", a scheme starting with a digit, or an empty parameter or header name.
  for (const char* text : {"", "alice@example.com", ":x", "sip:", "sip:@host", "sip:alice@", "sip:alice@host:",
                           "sip:alice@host:65536", "sip:alice@host:12x", "sip:a@[::1", "sip:a@[zz]",
                           "sip:a@ho st", "sip:a b@host", "sip:a@host;x=\"", "sip:a%4@host", "tel:", "tel:;x=1",
                           "1sip:a@b", "sip:a@host;=x", "sip:<a>@host", "sip:a@host?=v"}) {
    auto u = Uri::parse(text);
    EXPECT_FALSE(u) << "accepted \"" << text << "\" as " << (u ? u->str() : "");
  }
}

TEST(Uri, ShortFormAndHelpers) {
  struct Case {
    const char* text;
    const char* shortForm;
  } cases[] = {
      {"sip:alice@example.com:5080;transport=tcp?X=1", "sip:alice@example.com:5080"},
      {"sips:alice@example.com;lr", "sips:alice@example.com"},
      {"sip:example.com", "sip:example.com"},
      {"sip:u@[::1]:5060", "sip:u@[::1]:5060"},
  };
  for (const auto& c : cases) {
    auto u = Uri::parse(c.text);
    ASSERT_TRUE(u) << c.text;
    // shortForm keeps scheme, user, host and port and drops parameters and headers; an IPv6 host
    // keeps its brackets.
    EXPECT_EQ(u->shortForm(), c.shortForm) << c.text;
  }
  EXPECT_EQ(Uri::parse("sip:%61l%69ce@x")->userUnescaped(), "alice");
  EXPECT_EQ(Uri::sip("bob", "10.0.0.2", 5062).str(), "sip:bob@10.0.0.2:5062");
  EXPECT_EQ(tesk::sip::formEscape("a1b2;to-tag=x;from-tag=y"), "a1b2%3Bto-tag%3Dx%3Bfrom-tag%3Dy");
  // formEscape turns a space into '+', escapes '@', ';' and '=' as %XX, and leaves '~' alone.
  EXPECT_EQ(tesk::sip::formEscape("a b@c~d"), "a+b%40c~d");
  // unescape takes hex digits in either case and leaves a bad or truncated escape as literal text.
  EXPECT_EQ(tesk::sip::unescape("%3b%3D%zz%4"), ";=%zz%4");
}
