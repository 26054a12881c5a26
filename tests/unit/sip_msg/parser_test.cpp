/*
 * Checks parse and nextFrame. Well-formed and loosely written requests and responses must be read
 * and written back in canonical form. Malformed input must be refused with an error that starts
 * with "sip: " and names the problem. For a stream buffer, framing must report how many leading
 * bytes to skip and how long the next whole message is. The tables are written with LF line ends
 * and run through crlf where CRLF is wanted.
 */
#include "sip/parser.hpp"

#include <gtest/gtest.h>

using tesk::sip::Message;
using tesk::sip::nextFrame;
using tesk::sip::parse;

namespace {

// Writes "\n" line ends as CRLF so the tables stay readable.
std::string crlf(std::string_view text) {
  // Each LF gets a CR in front, so the input must use bare LF; an existing "\r\n" would become
  // "\r\r\n".
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Its 3-byte body "v=0" matches Content-Length: 3. It is used raw for the LF-only case and through
// crlf elsewhere.
const char* const kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\n"
    "Max-Forwards: 70\n"
    "To: Bob <sip:bob@biloxi.example.com>\n"
    "From: \"Alice A.\" <sip:alice@atlanta.example.com>;tag=1928301774\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\n"
    "CSeq: 314159 INVITE\n"
    "Contact: <sip:alice@pc33.atlanta.example.com>\n"
    "Content-Type: application/sdp\n"
    "Content-Length: 3\n"
    "\n"
    "v=0";

}  // namespace

TEST(Parser, ReadsWellFormedAndSloppyMessages) {
  struct Case {
    const char* name;
    std::string data;
    const char* method;  // empty for a response
    int status;
    const char* callId;
    const char* fromTag;
    const char* branch;
    std::string body;
  } cases[] = {
      {"plain INVITE", crlf(kInvite), "INVITE", 0, "a84b4c76e66710@pc33.atlanta.example.com", "1928301774",
       "z9hG4bK776asdhds", "v=0"},
      {"LF-only line ends", kInvite, "INVITE", 0, "a84b4c76e66710@pc33.atlanta.example.com", "1928301774",
       "z9hG4bK776asdhds", "v=0"},
      {"compact forms and odd spacing",
       crlf("REGISTER sip:example.com SIP/2.0\n"
            "v:SIP/2.0/TCP 10.0.0.5:5070 ; branch = z9hG4bKreg1;rport\n"
            "f :  <sip:alice@example.com>;tag=abc\n"
            "t:<sip:alice@example.com>\n"
            "i:   reg-1@10.0.0.5  \n"
            "CSeq:2   REGISTER\n"
            "m: <sip:alice@10.0.0.5:5070;transport=tcp>;expires=300\n"
            "l: 0\n"
            "\n"),
       "REGISTER", 0, "reg-1@10.0.0.5", "abc", "z9hG4bKreg1", ""},
      {"folded header lines",
       crlf("OPTIONS sip:carol@chicago.com SIP/2.0\n"
            "Via: SIP/2.0/UDP\n"
            "  pc33.atlanta.com;branch=z9hG4bKhjhs8ass877\n"
            "To: <sip:carol@chicago.com>\n"
            "From: Alice\n"
            "\t<sip:alice@atlanta.com>;tag=1928301774\n"
            "Call-ID: a84b4c76e66710\n"
            "CSeq: 63104\n"
            "   OPTIONS\n"
            "Content-Length: 0\n"
            "\n"),
       "OPTIONS", 0, "a84b4c76e66710", "1928301774", "z9hG4bKhjhs8ass877", ""},
      {"response with keep-alives before it and no Content-Length",
       crlf("\n\nSIP/2.0 180 Ringing\n"
            "Via: SIP/2.0/UDP 192.0.2.4;branch=z9hG4bKnashds8;received=192.0.2.3\n"
            "To: Bob <sip:bob@biloxi.com>;tag=a6c85cf\n"
            "From: Alice <sip:alice@atlanta.com>;tag=1928301774\n"
            "Call-ID: a84b4c76e66710\n"
            "CSeq: 314159 INVITE\n"
            "\n"
            "extra"),
       "", 180, "a84b4c76e66710", "1928301774", "z9hG4bKnashds8", "extra"},
      {"bytes past Content-Length are dropped",
       crlf("SIP/2.0 200 OK\n"
            "Via: SIP/2.0/UDP h;branch=z9hG4bK1\n"
            "To: <sip:b@h>;tag=2\n"
            "From: <sip:a@h>;tag=1\n"
            "Call-ID: c\n"
            "CSeq: 1 BYE\n"
            "Content-Length: 2\n"
            "\n"
            "okGARBAGE"),
       "", 200, "c", "1", "z9hG4bK1", "ok"},
      {"response with an empty reason and no final blank line",
       crlf("SIP/2.0 603\n"
            "Via: SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bKw\n"
            "To: <sip:b@h>;tag=2\n"
            "From: sip:a@h;tag=1\n"
            "Call-ID: c\n"
            "CSeq: 1 INVITE\n"),
       "", 603, "c", "1", "z9hG4bKw", ""},
  };
  // The rows check the following. LF-only line ends are accepted, as are compact names and blanks
  // around ":" and "=". Folded lines are joined and leading blank lines skipped. Without
  // Content-Length the rest is the body ("extra"). Bytes past Content-Length are dropped
  // ("okGARBAGE" gives "ok"). A status line with no reason and no final blank line is read.
  for (const auto& c : cases) {
    auto m = parse(c.data);
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    // A request is expected exactly when the method column is non-empty.
    EXPECT_EQ(m->isRequest(), *c.method != '\0') << c.name;
    if (m->isRequest()) {
      EXPECT_EQ(m->method(), c.method) << c.name;
    } else {
      EXPECT_EQ(m->status(), c.status) << c.name;
    }
    EXPECT_EQ(m->callId(), c.callId) << c.name;
    auto from = m->from();
    ASSERT_TRUE(from) << c.name;
    EXPECT_EQ(from->tag(), c.fromTag) << c.name;
    EXPECT_EQ(m->branch(), c.branch) << c.name;
    EXPECT_EQ(m->body(), c.body) << c.name;
    // What we write, we read back the same.
    auto again = parse(m->str());
    ASSERT_TRUE(again) << c.name << ": " << again.error().text() << "\n" << m->str();
    // Writing the reparsed message must give the same text, so the written form is a fixed point
    // of parse and str.
    EXPECT_EQ(again->str(), m->str()) << c.name;
  }
}

TEST(Parser, UnfoldsAndCanonicalisesHeaders) {
  // The Subject continuation is joined with one blank: "first," and "second" give "first, second".
  auto m = parse(crlf("SIP/2.0 200 OK\n"
                      "v: SIP/2.0/UDP h;branch=z9hG4bK1\n"
                      "t: <sip:b@h>;tag=2\n"
                      "f: <sip:a@h>;tag=1\n"
                      "i: c\n"
                      "cseq: 1 OPTIONS\n"
                      "Subject: first,\n"
                      "   second\n"
                      "l: 0\n\n"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->header("Subject"), "first, second");
  // Written back, compact and lower-case names take their canonical spelling while the header
  // order is kept.
  EXPECT_EQ(m->str(),
            crlf("SIP/2.0 200 OK\n"
                 "Via: SIP/2.0/UDP h;branch=z9hG4bK1\n"
                 "To: <sip:b@h>;tag=2\n"
                 "From: <sip:a@h>;tag=1\n"
                 "Call-ID: c\n"
                 "CSeq: 1 OPTIONS\n"
                 "Subject: first, second\n"
                 "Content-Length: 0\n\n"));
}

TEST(Parser, RejectsWhatItCannotRead) {
  // Shared Via, To, From and Call-ID lines; each row adds a start line and a CSeq and breaks one
  // thing.
  const std::string head = "Via: SIP/2.0/UDP h;branch=z9hG4bK1\nTo: <sip:b@h>\nFrom: <sip:a@h>;tag=1\nCall-ID: c\n";
  struct Case {
    const char* name;
    std::string data;
    // The error is a phrase the message must contain, not its whole text.
    const char* error;
  } cases[] = {
      {"empty", "", "empty message"},
      {"only line ends", "\r\n\r\n", "empty message"},
      {"garbage start line", "hello\r\n\r\n", "invalid request line"},
      {"HTTP response", "HTTP/1.1 200 OK\r\n\r\n", "invalid request method"},
      {"two blanks in request line", crlf("INVITE  sip:b@h SIP/2.0\n" + head + "CSeq: 1 INVITE\n\n"),
       "invalid Request-URI"},
      {"SIP version 7", crlf("INVITE sip:b@h SIP/7.0\n" + head + "CSeq: 1 INVITE\n\n"), "unsupported SIP version"},
      {"status 1000", crlf("SIP/2.0 1000 Huge\n" + head + "CSeq: 1 INVITE\n\n"), "invalid status"},
      {"status 099", crlf("SIP/2.0 099 Low\n" + head + "CSeq: 1 INVITE\n\n"), "invalid status code"},
      {"status 20", crlf("SIP/2.0 20\n" + head + "CSeq: 1 INVITE\n\n"), "invalid status code"},
      {"bad method", crlf("INV@TE sip:b@h SIP/2.0\n" + head + "CSeq: 1 INV@TE\n\n"), "invalid request method"},
      {"bad Request-URI", crlf("INVITE sip:b@h:99999 SIP/2.0\n" + head + "CSeq: 1 INVITE\n\n"),
       "invalid Request-URI"},
      {"header without colon", crlf("INVITE sip:b@h SIP/2.0\n" + head + "CSeq 1 INVITE\n\n"), "without a colon"},
      {"header name with blank", crlf("INVITE sip:b@h SIP/2.0\n" + head + "C Seq: 1 INVITE\n\n"),
       "invalid header name"},
      {"continuation first", crlf("INVITE sip:b@h SIP/2.0\n  folded: x\n" + head + "CSeq: 1 INVITE\n\n"),
       "continuation line"},
      {"NUL in header", crlf("INVITE sip:b@h SIP/2.0\n" + head + "CSeq: 1 INV") + std::string(1, '\0') + "ITE\r\n\r\n",
       "invalid character"},
      {"short body", crlf("INVITE sip:b@h SIP/2.0\n" + head + "CSeq: 1 INVITE\nContent-Length: 10\n\nabc"),
       "body shorter than Content-Length"},
      {"negative Content-Length", crlf("INVITE sip:b@h SIP/2.0\n" + head + "CSeq: 1 INVITE\nl: -1\n\n"),
       "invalid Content-Length"},
      {"conflicting Content-Length",
       crlf("INVITE sip:b@h SIP/2.0\n" + head + "CSeq: 1 INVITE\nl: 0\nContent-Length: 1\n\nx"),
       "conflicting Content-Length"},
      {"missing CSeq", crlf("INVITE sip:b@h SIP/2.0\n" + head + "\n"), "missing CSeq header"},
      {"CSeq method mismatch", crlf("INVITE sip:b@h SIP/2.0\n" + head + "CSeq: 1 ACK\n\n"), "CSeq method differs"},
      {"CSeq number too large", crlf("INVITE sip:b@h SIP/2.0\n" + head + "CSeq: 2147483648 INVITE\n\n"),
       "invalid CSeq"},
      {"missing Via",
       crlf("INVITE sip:b@h SIP/2.0\nTo: <sip:b@h>\nFrom: <sip:a@h>;tag=1\nCall-ID: c\nCSeq: 1 INVITE\n\n"),
       "missing Via header"},
      {"bad Via", crlf("INVITE sip:b@h SIP/2.0\nVia: SIP/2.0/UDP\n" + head.substr(head.find('\n') + 1) +
                       "CSeq: 1 INVITE\n\n"),
       "invalid Via"},
      {"missing Call-ID",
       crlf("INVITE sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nTo: <sip:b@h>\nFrom: <sip:a@h>\nCSeq: 1 "
            "INVITE\n\n"),
       "missing Call-ID header"},
      {"bad From",
       crlf("INVITE sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nTo: <sip:b@h>\nFrom: \"Alice <sip:a@h>\n"
            "Call-ID: c\nCSeq: 1 INVITE\n\n"),
       "invalid From header"},
      {"wildcard To",
       crlf("INVITE sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nTo: *\nFrom: <sip:a@h>\n"
            "Call-ID: c\nCSeq: 1 INVITE\n\n"),
       "invalid To header"},
      {"Max-Forwards not a number", crlf("INVITE sip:b@h SIP/2.0\n" + head + "CSeq: 1 INVITE\nMax-Forwards: x\n\n"),
       "invalid Max-Forwards"},
      {"too large", "INVITE sip:b@h SIP/2.0\r\n" + std::string(70000, 'a'), "too large"},
  };
  // Status codes must be exactly three digits and not below 100, so "099", "20" and "1000" all
  // fail. A CSeq number of 2147483648 is over the limit, a wildcard To is refused, and 70000 bytes
  // with no line end exceed the size limit.
  for (const auto& c : cases) {
    auto m = parse(c.data);
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(m.error().contains(c.error)) << c.name << ": " << m.error().text();
    // Every parse error begins with "sip: ".
    EXPECT_EQ(m.error().text().rfind("sip: ", 0), 0u) << c.name << ": " << m.error().text();
  }
}

TEST(Framing, FindsWholeMessagesOnAStream) {
  const std::string msg = crlf(kInvite);
  const size_t len = msg.size();
  struct Case {
    const char* name;
    std::string buffer;
    size_t skip;
    size_t length;
    bool complete;
  } cases[] = {
      {"empty", "", 0, 0, false},
      {"keep-alive ping", "\r\n\r\n", 4, 0, false},
      {"half a CRLF", "\r", 0, 0, false},
      {"header section cut", msg.substr(0, 50), 0, 0, false},
      {"body cut", msg.substr(0, len - 1), 0, 0, false},
      {"exactly one", msg, 0, len, true},
      {"one and a half", msg + msg.substr(0, 30), 0, len, true},
      {"after keep-alives", "\r\n\r\n" + msg, 4, len, true},
      {"no Content-Length means no body", "OPTIONS sip:x SIP/2.0\r\nCSeq: 1 OPTIONS\r\n\r\nNEXT", 0, 42, true},
      {"compact Content-Length, LF ends", "SIP/2.0 200 OK\nl: 3\n\nabcdef", 0, 24, true},
  };
  // skip counts leading CRLF keep-alives, and length covers the message without them. A frame is
  // complete only once the header section and the Content-Length body are both there. "\r\n\r\n"
  // alone gives skip 4 and length 0, while a lone "\r" is not skipped yet. For 42: 23 bytes of
  // start line and CRLF, 17 for the CSeq line and 2 for the blank line, leaving "NEXT". For 24: 15
  // + 5 + 1 + 3 body bytes, leaving "def".
  for (const auto& c : cases) {
    auto f = nextFrame(c.buffer);
    ASSERT_TRUE(f) << c.name << ": " << f.error().text();
    EXPECT_EQ(f->skip, c.skip) << c.name;
    EXPECT_EQ(f->length, c.length) << c.name;
    EXPECT_EQ(f->complete, c.complete) << c.name;
  }
  // Every prefix of a message is incomplete, never an error, and never claims bytes it does not have.
  for (size_t n = 0; n < len; ++n) {
    // Each prefix n shorter than the message must be incomplete and not an error.
    auto f = nextFrame(std::string_view(msg).substr(0, n));
    ASSERT_TRUE(f) << n;
    EXPECT_FALSE(f->complete) << n;
  }
}

TEST(Framing, RejectsStreamsThatCannotBeResynchronised) {
  struct Case {
    const char* name;
    std::string buffer;
    const char* error;
  } cases[] = {
      {"bad Content-Length", "SIP/2.0 200 OK\r\nContent-Length: x\r\n\r\n", "invalid Content-Length"},
      {"conflicting", "SIP/2.0 200 OK\r\nl: 1\r\nContent-Length: 2\r\n\r\n", "conflicting"},
      {"body too large", "SIP/2.0 200 OK\r\nContent-Length: 999999\r\n\r\n", "too large"},
      {"endless header", "SIP/2.0 200 OK\r\nX: " + std::string(70000, 'a'), "too large"},
  };
  // With a bad or conflicting Content-Length the message end cannot be located. A 999999-byte body
  // or a 70000-byte header line exceeds the size limit.
  for (const auto& c : cases) {
    auto f = nextFrame(c.buffer);
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().contains(c.error)) << c.name << ": " << f.error().text();
  }
}
