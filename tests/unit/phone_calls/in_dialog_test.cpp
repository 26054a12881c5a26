/*
 * Tests the builders for requests sent inside a dialog: the INFO body for a DTMF digit, the
 * Referred-By URI taken from the account, the REFER message, and the Replaces target built from a
 * dialog's INVITE and its answer and turned into an attended Refer-To. Each test builds
 * sip::Message values by hand through withHeaders, so no network or phone is involved. The
 * expected strings are exact, so any change in header order, escaping or tag placement in the
 * builders fails here.
 */
#include "phone/in_dialog.hpp"

#include <gtest/gtest.h>

#include "sip/digest.hpp"

using namespace tesk;
using namespace tesk::phone;

TEST(InDialog, InfoBodyByteForByte) {
  // The body is "Signal=" (7) + digit (1) + CRLF (2) + "Duration=160" (12) + CRLF (2), so any
  // single-character digit gives 24 bytes.
  EXPECT_EQ(infoDTMFBody('#'), std::string("Signal=#\r\nDuration=160\r\n"));
  EXPECT_EQ(infoDTMFBody('5').size(), 24u);
  // The target URI keeps its port and transport parameter; only the method, the content type and
  // the body are checked.
  auto m = infoDTMFRequest(*sip::Uri::parse("sip:2002@10.0.0.2:5070;transport=tcp"), '5');
  EXPECT_EQ(m.method(), "INFO");
  EXPECT_EQ(m.header("Content-Type"), "application/dtmf-relay");
  EXPECT_EQ(m.body(), "Signal=5\r\nDuration=160\r\n");
}

TEST(InDialog, ReferHeaders) {
  struct Case {
    const char* domain;
    const char* want;
  } cases[] = {
      {"pbx.example.com", "sip:1001@pbx.example.com"},
      {"pbx.example.com:5080", "sip:1001@pbx.example.com:5080"},
      {"sip:pbx.example.com", "sip:1001@pbx.example.com"},
      {"SIP:127.0.0.1", "sip:1001@127.0.0.1"},
      {"[::1]", "sip:1001@[::1]"},
  };
  // A leading sip: scheme in any letter case is dropped, while a port or a bracketed IPv6 host is
  // kept as given.
  for (const auto& c : cases) {
    config::Account a;
    a.Username = "1001";
    a.Domain = c.domain;
    EXPECT_EQ(referredByURI(a), c.want) << c.domain;
  }
  // Refer-To is passed in with its brackets and used as is; the Referred-By value is passed bare
  // and comes back wrapped in angle brackets. Only these two headers are added.
  auto m = referRequest(*sip::Uri::parse("sip:2002@10.0.0.2"), "<sip:3003@pbx>", "sip:1001@pbx");
  EXPECT_EQ(m.method(), "REFER");
  ASSERT_EQ(m.headers().items().size(), 2u);
  EXPECT_EQ(m.headers().items()[0].name, "Refer-To");
  EXPECT_EQ(m.headers().items()[0].value, "<sip:3003@pbx>");
  EXPECT_EQ(m.headers().items()[1].value, "<sip:1001@pbx>");
  EXPECT_TRUE(m.body().empty());
}

namespace {
// Takes the message by value and appends the headers in order, so each case reads as a plain
// header list.
sip::Message withHeaders(sip::Message m, std::vector<std::pair<std::string, std::string>> hs) {
  for (auto& [n, v] : hs) m.appendHeader(n, v);
  return m;
}
}  // namespace

TEST(InDialog, ReplacesFromEitherDirection) {
  auto sent = withHeaders(sip::Message::request("INVITE", *sip::Uri::parse("sip:3003@pbx")),
                          {{"From", "<sip:1001@pbx>;tag=ours"},
                           {"To", "<sip:3003@pbx;user=phone>"},
                           {"Call-ID", "a1b2@host"}});
  auto answered = withHeaders(sip::Message::response(200, "OK"),
                              {{"From", "<sip:1001@pbx>;tag=ours"}, {"To", "<sip:3003@pbx>;tag=theirs"}});
  // Outgoing side (true): the Call-ID comes from the sent INVITE, the to-tag from the answer's To
  // tag and the from-tag from our own From tag. The Refer-To uses the sent To URI with user=phone
  // kept, and Replaces is percent-encoded (@ to %40, ; to %3B, = to %3D).
  auto out = replacesTarget(sent, &answered, true);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->replaces, "a1b2@host;to-tag=theirs;from-tag=ours");
  EXPECT_EQ(attendedReferTo(*out), "<sip:3003@pbx;user=phone?Replaces=a1b2%40host%3Bto-tag%3Dtheirs%3Bfrom-tag%3Dours>");

  auto received = withHeaders(sip::Message::request("INVITE", *sip::Uri::parse("sip:1001@10.0.0.1")),
                              {{"From", "\"Bob\" <sip:4004@pbx:5080>;tag=caller"},
                               {"To", "<sip:1001@pbx>"},
                               {"Call-ID", "x y"}});
  auto ours = withHeaders(sip::Message::response(200, "OK"), {{"To", "<sip:1001@pbx>;tag=callee"}});
  // Incoming side (false): the caller's From tag becomes the to-tag and our answer's To tag the
  // from-tag. The display name is dropped, the port is kept, and the space in the Call-ID is
  // encoded as "+".
  auto in = replacesTarget(received, &ours, false);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->replaces, "x y;to-tag=caller;from-tag=callee");
  EXPECT_EQ(attendedReferTo(*in), "<sip:4004@pbx:5080?Replaces=x+y%3Bto-tag%3Dcaller%3Bfrom-tag%3Dcallee>");

  // Without an answer there is no remote tag, so it fails.
  auto unanswered = replacesTarget(sent, nullptr, true);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().text(), "a chamada de destino não foi atendida");
  auto noTag = withHeaders(sip::Message::response(200, "OK"), {{"To", "<sip:3003@pbx>"}});
  // An answer whose To carries no tag gives the incomplete-dialog error.
  auto incomplete = replacesTarget(sent, &noTag, true);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().text(), "diálogo de destino incompleto");
}

// The far end's URI comes from its own headers: whatever it holds, the Refer-To names the dialog once,
// and a party without a SIP URI cannot be named at all.
TEST(InDialog, ReplacesWithTheFarEndsOwnUri) {
  auto answered = withHeaders(sip::Message::response(200, "OK"), {{"To", "<sip:1001@pbx>;tag=callee"}});
  // Builds an incoming INVITE with the given From, so "callee" from answered is always the
  // from-tag.
  auto from = [&](std::string value) {
    auto invite = withHeaders(sip::Message::request("INVITE", *sip::Uri::parse("sip:1001@10.0.0.1")),
                              {{"From", value}, {"To", "<sip:1001@pbx>"}, {"Call-ID", "c1"}});
    return replacesTarget(invite, &answered, false);
  };
  struct Case {
    std::string from;
    std::string referTo;
  };
  // In the first case an existing Subject header stays and Replaces is appended after "&". In the
  // second, the URI's own Replaces is replaced, not added to.
  const Case cases[] = {
      {"<sip:4004@pbx?Subject=oi>;tag=caller",
       "<sip:4004@pbx?Subject=oi&Replaces=c1%3Bto-tag%3Dcaller%3Bfrom-tag%3Dcallee>"},
      {"<sip:4004@pbx?Replaces=other%3Bto-tag%3Da%3Bfrom-tag%3Db>;tag=caller",
       "<sip:4004@pbx?Replaces=c1%3Bto-tag%3Dcaller%3Bfrom-tag%3Dcallee>"},
  };
  for (const auto& c : cases) {
    auto target = from(c.from);
    ASSERT_TRUE(target) << c.from;
    EXPECT_EQ(attendedReferTo(*target), c.referTo);
  }
  // A tel: URI has no SIP URI to name, so the same incomplete error is returned.
  auto tel = from("<tel:+5511999990000>;tag=caller");
  ASSERT_FALSE(tel);
  EXPECT_EQ(tel.error().text(), "diálogo de destino incompleto");
}
