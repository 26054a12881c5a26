#include "phone/in_dialog.hpp"

#include <gtest/gtest.h>

#include "sip/digest.hpp"

using namespace tesk;
using namespace tesk::phone;

TEST(InDialog, InfoBodyByteForByte) {
  EXPECT_EQ(infoDTMFBody('#'), std::string("Signal=#\r\nDuration=160\r\n"));
  EXPECT_EQ(infoDTMFBody('5').size(), 24u);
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
  };
  for (const auto& c : cases) {
    config::Account a;
    a.Username = "1001";
    a.Domain = c.domain;
    EXPECT_EQ(referredByURI(a), c.want) << c.domain;
  }
  auto m = referRequest(*sip::Uri::parse("sip:2002@10.0.0.2"), "<sip:3003@pbx>", "sip:1001@pbx");
  EXPECT_EQ(m.method(), "REFER");
  ASSERT_EQ(m.headers().items().size(), 2u);
  EXPECT_EQ(m.headers().items()[0].name, "Refer-To");
  EXPECT_EQ(m.headers().items()[0].value, "<sip:3003@pbx>");
  EXPECT_EQ(m.headers().items()[1].value, "<sip:1001@pbx>");
  EXPECT_TRUE(m.body().empty());
}

namespace {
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
  auto out = replacesTarget(sent, &answered, true);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->replaces, "a1b2@host;to-tag=theirs;from-tag=ours");
  EXPECT_EQ(attendedReferTo(*out), "<sip:3003@pbx;user=phone?Replaces=a1b2%40host%3Bto-tag%3Dtheirs%3Bfrom-tag%3Dours>");

  auto received = withHeaders(sip::Message::request("INVITE", *sip::Uri::parse("sip:1001@10.0.0.1")),
                              {{"From", "\"Bob\" <sip:4004@pbx:5080>;tag=caller"},
                               {"To", "<sip:1001@pbx>"},
                               {"Call-ID", "x y"}});
  auto ours = withHeaders(sip::Message::response(200, "OK"), {{"To", "<sip:1001@pbx>;tag=callee"}});
  auto in = replacesTarget(received, &ours, false);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->replaces, "x y;to-tag=caller;from-tag=callee");
  EXPECT_EQ(attendedReferTo(*in), "<sip:4004@pbx:5080?Replaces=x+y%3Bto-tag%3Dcaller%3Bfrom-tag%3Dcallee>");

  auto unanswered = replacesTarget(sent, nullptr, true);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().text(), "a chamada de destino não foi atendida");
  auto noTag = withHeaders(sip::Message::response(200, "OK"), {{"To", "<sip:3003@pbx>"}});
  auto incomplete = replacesTarget(sent, &noTag, true);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().text(), "diálogo de destino incompleto");
}

// The far end's URI comes from its own headers: whatever it holds, the Refer-To names the dialog once,
// and a party without a SIP URI cannot be named at all.
TEST(InDialog, ReplacesWithTheFarEndsOwnUri) {
  auto answered = withHeaders(sip::Message::response(200, "OK"), {{"To", "<sip:1001@pbx>;tag=callee"}});
  auto from = [&](std::string value) {
    auto invite = withHeaders(sip::Message::request("INVITE", *sip::Uri::parse("sip:1001@10.0.0.1")),
                              {{"From", value}, {"To", "<sip:1001@pbx>"}, {"Call-ID", "c1"}});
    return replacesTarget(invite, &answered, false);
  };
  struct Case {
    std::string from;
    std::string referTo;
  };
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
  auto tel = from("<tel:+5511999990000>;tag=caller");
  ASSERT_FALSE(tel);
  EXPECT_EQ(tel.error().text(), "diálogo de destino incompleto");
}

// The credentials of RFC 7616 3.9.1, for SIP requests inside a dialog: the digest URI is the short request URI.
TEST(InDialog, DigestAnswerForInfoAndRefer) {
  const std::string realm = "http-auth@example.org";
  const std::string nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const std::string cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  const std::string opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
  struct Algo {
    const char* name;
    const char* rfcResponse;  // the RFC's answer for GET /dir/index.html
  } algos[] = {{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
               {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}};
  config::Account account;
  account.Username = "ignored-when-auth-user-set";
  account.AuthUsername = "Mufasa";
  account.Password = "Circle of Life";
  auto target = *sip::Uri::parse("sips:2002@10.0.0.2:5071;transport=tls");
  for (const auto& a : algos) {
    std::string challenge = "Digest realm=\"" + realm + "\", qop=\"auth\", algorithm=" + a.name + ", nonce=\"" +
                            nonce + "\", opaque=\"" + opaque + "\"";
    auto parsed = *sip::Challenge::parse(challenge);
    auto rfc = sip::authorize(parsed, {.method = "GET", .uri = "/dir/index.html", .username = "Mufasa",
                                       .password = "Circle of Life", .cnonce = cnonce});
    ASSERT_TRUE(rfc);
    EXPECT_NE(rfc->find(a.rfcResponse), std::string::npos) << a.name;

    for (auto [status, challengeHeader, answerHeader] :
         {std::tuple{401, "WWW-Authenticate", "Authorization"}, {407, "Proxy-Authenticate", "Proxy-Authorization"}}) {
      auto response = withHeaders(sip::Message::response(status, "Unauthorized"), {{challengeHeader, challenge}});
      for (const auto& req : {infoDTMFRequest(target, '1'), referRequest(target, "<sip:3@pbx>", "sip:1@pbx")}) {
        auto got = answerDialogChallenge(response, req, account, cnonce);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->header, answerHeader);
        std::string uri = "sips:2002@10.0.0.2:5071";
        auto h = [&](const std::string& s) { return *sip::digestHex(a.name, s); };
        std::string want = h(h("Mufasa:" + realm + ":Circle of Life") + ":" + nonce + ":00000001:" + cnonce +
                             ":auth:" + h(req.method() + ":" + uri));
        EXPECT_NE(got->value.find("uri=\"" + uri + "\""), std::string::npos) << got->value;
        EXPECT_NE(got->value.find("response=\"" + want + "\""), std::string::npos) << req.method() << " " << a.name;
        EXPECT_NE(got->value.find("username=\"Mufasa\""), std::string::npos);
      }
    }
  }
  auto garbled = withHeaders(sip::Message::response(401, "Unauthorized"), {{"WWW-Authenticate", "Basic realm=x"}});
  auto bad = answerDialogChallenge(garbled, infoDTMFRequest(target, '1'), account);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("desafio de autenticação inválido: "));
}
