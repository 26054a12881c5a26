/*
 * Checks the typed header views and the Message builder. NameAddr, Via and CSeq must parse and
 * write back in a fixed form. A built request must write byte for byte and read back through
 * parse. responseTo must copy only some request headers, and typed getters must report missing or
 * broken headers as errors. Generated branches, tags and Call-IDs must not repeat.
 */
#include "sip/message.hpp"

#include <gtest/gtest.h>

#include <set>

#include "sip/ids.hpp"
#include "sip/parser.hpp"

using tesk::sip::CSeq;
using tesk::sip::Message;
using tesk::sip::NameAddr;
using tesk::sip::Uri;
using tesk::sip::Via;

TEST(NameAddr, ParsesForms) {
  struct Case {
    const char* text;
    const char* display;
    const char* uri;
    const char* tag;
    const char* written;
  } cases[] = {
      {"\"Alice A.\" <sip:alice@a.com>;tag=88", "Alice A.", "sip:alice@a.com", "88",
       "\"Alice A.\" <sip:alice@a.com>;tag=88"},
      {"Bob Smith <sips:bob@b.com:5061;transport=tls>", "Bob Smith", "sips:bob@b.com:5061;transport=tls", "",
       "\"Bob Smith\" <sips:bob@b.com:5061;transport=tls>"},
      {"<sip:c@c.com;lr>;expires=60;tag=x", "", "sip:c@c.com;lr", "x", "<sip:c@c.com;lr>;expires=60;tag=x"},
      {"sip:d@d.com;tag=7", "", "sip:d@d.com", "7", "<sip:d@d.com>;tag=7"},
      {"  \"\\\"Q\\\" \\\\ x\"<sip:e@e.com>", "\"Q\" \\ x", "sip:e@e.com", "", "\"\\\"Q\\\" \\\\ x\" <sip:e@e.com>"},
      {"\"\" <tel:+1234>", "", "tel:+1234", "", "<tel:+1234>"},
      {"\"Jo\xc3\xa3o\" <sip:j@x>", "Jo\xc3\xa3o", "sip:j@x", "", "\"Jo\xc3\xa3o\" <sip:j@x>"},
      {"<sip:bob@b.com?Replaces=a%3Bb>", "", "sip:bob@b.com?Replaces=a%3Bb", "", "<sip:bob@b.com?Replaces=a%3Bb>"},
      {"Jo\xc3\xa3o (casa) <sip:j@x>", "Jo\xc3\xa3o (casa)", "sip:j@x", "", "\"Jo\xc3\xa3o (casa)\" <sip:j@x>"},
  };
  // The written forms show the normalisation. An unquoted display name with blanks gets quoted, an
  // empty quoted name is dropped, and a bare URI gains angle brackets. Escaped quotes and
  // backslashes are written escaped again. Parameters after a bare URI belong to the header
  // (tag=7), while ";lr" inside brackets stays in the URI.
  for (const auto& c : cases) {
    auto na = NameAddr::parse(c.text);
    ASSERT_TRUE(na) << c.text << ": " << na.error().text();
    EXPECT_EQ(na->displayName, c.display) << c.text;
    EXPECT_EQ(na->uri.str(), c.uri) << c.text;
    EXPECT_EQ(na->tag(), c.tag) << c.text;
    EXPECT_EQ(na->str(), c.written) << c.text;
  }
  // A lone "*" parses as the wildcard form.
  EXPECT_TRUE(NameAddr::parse(" * ")->wildcard);
  // The rejected forms include an unclosed quote or bracket, text after the closing bracket, a
  // bare URI followed by more text, and empty brackets.
  for (const char* bad : {"", "\"Alice <sip:a@x>", "\"Alice\" sip:a@x", "<sip:a@x", "<sip:a@x> junk",
                          "Al>ce <sip:a@x>", "sip:a@x y", "<>"}) {
    EXPECT_FALSE(NameAddr::parse(bad)) << bad;
  }
}

TEST(Via, ParsesAndWrites) {
  struct Case {
    const char* text;
    const char* transport;
    const char* host;
    int port;
    const char* branch;
    const char* written;
  } cases[] = {
      {"SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds", "UDP", "pc33.atlanta.com", -1, "z9hG4bK776asdhds",
       "SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds"},
      {"SIP / 2.0 / tcp 10.0.0.1 : 5070 ;branch=z9hG4bKx;rport=5070;received=1.2.3.4", "TCP", "10.0.0.1", 5070,
       "z9hG4bKx", "SIP/2.0/TCP 10.0.0.1:5070;branch=z9hG4bKx;rport=5070;received=1.2.3.4"},
      {"SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bKa;rport", "WSS", "df7jal23ls0d.invalid", -1, "z9hG4bKa",
       "SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bKa;rport"},
      {"SIP/2.0/TLS [2001:db8::9]:5061;branch=1", "TLS", "2001:db8::9", 5061, "1",
       "SIP/2.0/TLS [2001:db8::9]:5061;branch=1"},
  };
  // The transport is upper-cased and blanks around "/" and ":" are dropped on write. An IPv6 host
  // is stored without brackets and written with them, and a missing port reads as -1 here.
  for (const auto& c : cases) {
    auto v = Via::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->transport, c.transport);
    EXPECT_EQ(v->host, c.host);
    EXPECT_EQ(v->port ? int(*v->port) : -1, c.port);
    EXPECT_EQ(v->branch(), c.branch);
    EXPECT_EQ(v->str(), c.written);
  }
  // Only a branch starting with z9hG4bK counts; "1" does not.
  EXPECT_TRUE(Via::parse("SIP/2.0/UDP h;branch=z9hG4bK1")->hasRfc3261Branch());
  EXPECT_FALSE(Via::parse("SIP/2.0/UDP h;branch=1")->hasRfc3261Branch());
  for (const char* bad : {"", "SIP/2.0/UDP", "SIP/2.0 UDP host", "HTTP/1.1/TCP h", "SIP/3.0/UDP h",
                          "SIP/2.0/UDP h:x", "SIP/2.0/U@P h", "SIP/2.0/UDP h;branch=\"x"}) {
    EXPECT_FALSE(Via::parse(bad)) << bad;
  }
}

TEST(CSeq, ParsesNumberAndMethod) {
  EXPECT_EQ(*CSeq::parse(" 4711   INVITE "), (CSeq{4711, "INVITE"}));
  // 2147483647 (2^31 - 1) is the largest accepted number. 2147483648 is rejected, as are a sign, a
  // non-digit, and a method with a blank or "@".
  EXPECT_EQ(CSeq::parse("2147483647 ACK")->number, 2147483647u);
  for (const char* bad : {"", "INVITE", "1", "x INVITE", "-1 INVITE", "2147483648 BYE", "1 IN VITE", "1 B@Y"}) {
    EXPECT_FALSE(CSeq::parse(bad)) << bad;
  }
  EXPECT_EQ((CSeq{2, "REGISTER"}.str()), "2 REGISTER");
}

TEST(Message, BuildAndWriteRequest) {
  auto m = Message::request("MESSAGE", Uri::sip("bob", "example.com"));
  m.appendHeader("Via", "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKa1;rport");
  m.appendHeader("From", "<sip:alice@example.com>;tag=t1");
  m.appendHeader("To", "<sip:bob@example.com>");
  m.appendHeader("Call-ID", "cid");
  m.appendHeader("CSeq", "1 MESSAGE");
  m.appendHeader("Content-Length", "999");  // replaced by the body's length when written
  m.appendHeader("Max-Forwards", "70");
  // "héllo" is 6 bytes because é takes two, and 6 is the Content-Length written below. setBody
  // adds Content-Type, and both headers are written after the others.
  m.setBody("héllo", "text/plain");
  EXPECT_EQ(m.str(),
            "MESSAGE sip:bob@example.com SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKa1;rport\r\n"
            "From: <sip:alice@example.com>;tag=t1\r\n"
            "To: <sip:bob@example.com>\r\n"
            "Call-ID: cid\r\n"
            "CSeq: 1 MESSAGE\r\n"
            "Max-Forwards: 70\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 6\r\n"
            "\r\n"
            "héllo");
  auto back = tesk::sip::parse(m.str());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->body(), "héllo");
  EXPECT_EQ(back->cseq()->number, 1u);
  EXPECT_EQ(*back->intHeader("max-forwards"), 70u);
  EXPECT_EQ(back->to()->tag(), "");
  // rport with no value reads as an empty string.
  EXPECT_EQ(back->topVia()->params.get("rport"), "");

  // An empty body with an empty type removes Content-Type.
  m.setBody("", "");
  EXPECT_FALSE(m.hasHeader("Content-Type"));
  // The name matches case-insensitively and the result is the number of lines removed.
  EXPECT_EQ(m.removeHeader("max-forwards"), 1u);
  EXPECT_FALSE(m.intHeader("Max-Forwards"));
}

TEST(Message, ResponseCopiesTheDialogHeaders) {
  auto req = tesk::sip::parse(
      "INVITE sip:bob@b.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP p1;branch=z9hG4bK1\r\n"
      "Via: SIP/2.0/UDP p2;branch=z9hG4bK2, SIP/2.0/UDP p3;branch=z9hG4bK3\r\n"
      "Max-Forwards: 70\r\n"
      "f: <sip:a@a.com>;tag=1\r\n"
      "To: <sip:bob@b.com>\r\n"
      "Call-ID: x@y\r\n"
      "CSeq: 10 INVITE\r\n"
      "Contact: <sip:a@1.2.3.4>\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(req) << req.error().text();
  // The response keeps both Via lines as written and writes the compact "f" as From. It copies To,
  // Call-ID and CSeq, leaves out Max-Forwards and Contact, and ends with Content-Length: 0.
  auto r = tesk::sip::responseTo(*req, 486, std::string(tesk::sip::reasonPhrase(486)));
  EXPECT_EQ(r.str(),
            "SIP/2.0 486 Busy Here\r\n"
            "Via: SIP/2.0/UDP p1;branch=z9hG4bK1\r\n"
            "Via: SIP/2.0/UDP p2;branch=z9hG4bK2, SIP/2.0/UDP p3;branch=z9hG4bK3\r\n"
            "From: <sip:a@a.com>;tag=1\r\n"
            "To: <sip:bob@b.com>\r\n"
            "Call-ID: x@y\r\n"
            "CSeq: 10 INVITE\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(tesk::sip::parse(r.str()));
}

TEST(Message, TypedViewsReportMissingAndBrokenHeaders) {
  Message m = Message::response(200, "OK");
  // Typed views of absent headers return errors, while branch() and callId() fall back to "".
  EXPECT_TRUE(m.topVia().error().contains("missing Via header"));
  EXPECT_EQ(m.branch(), "");
  EXPECT_EQ(m.callId(), "");
  EXPECT_TRUE(m.from().error().contains("missing From header"));
  m.appendHeader("Contact", "<sip:a@h>;expires=30, \"B\" <sip:b@h>");
  // contacts() merges the values of every Contact line, compact "m" included, so these two lines
  // give 3 entries; contact() is the first of them.
  m.appendHeader("m", "sip:c@h");
  m.appendHeader("CSeq", "one INVITE");
  // 4294967296 is 2^32, one past the largest 32-bit unsigned value, so intHeader gives no value.
  m.appendHeader("Expires", "4294967296");
  auto contacts = m.contacts();
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 3u);
  EXPECT_EQ((*contacts)[0].params.get("expires"), "30");
  EXPECT_EQ((*contacts)[1].displayName, "B");
  EXPECT_EQ((*contacts)[2].uri.user, "c");
  EXPECT_EQ(m.contact()->uri.user, "a");
  EXPECT_TRUE(m.cseq().error().contains("invalid CSeq header"));
  EXPECT_FALSE(m.intHeader("Expires"));
  // One unreadable Contact value makes the whole contacts() list fail.
  m.appendHeader("Contact", "<sip:broken");
  EXPECT_FALSE(m.contacts());
}

TEST(Ids, RandomIdentifiers) {
  std::set<std::string> seen;
  // 200 rounds of three identifiers must give 600 distinct strings. Each branch is the 7-character
  // z9hG4bK prefix plus at least 16 more characters.
  for (int i = 0; i < 200; ++i) {
    auto b = tesk::sip::newBranch();
    EXPECT_EQ(b.rfind("z9hG4bK", 0), 0u);
    EXPECT_GE(b.size(), 7u + 16u);
    seen.insert(b);
    seen.insert(tesk::sip::newTag());
    seen.insert(tesk::sip::newCallId());
  }
  EXPECT_EQ(seen.size(), 600u) << "identifiers repeat";
  auto token = tesk::sip::randomToken(1000);
  EXPECT_EQ(token.size(), 1000u);
  // randomToken uses only lowercase letters and digits.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}
