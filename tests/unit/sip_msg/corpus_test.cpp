// Whole messages from files: RFC 4475 torture messages (byte-exact) and everyday traffic. Files named
// valid-* must be read, invalid-* refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sip/digest.hpp"
#include "sip/parser.hpp"

namespace fs = std::filesystem;
using tesk::sip::Message;

namespace {

// Reads every .sip file in the TESK_SIP_MESSAGES directory in binary mode, so CRLF line ends and
// raw bytes arrive exactly as stored; each is keyed by its stem, e.g. "valid-rfc4475-wsinv.sip"
// under "valid-rfc4475-wsinv", which parsed() and the prefix test look up.
std::map<std::string, std::string> loadMessages() {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(TESK_SIP_MESSAGES)) {
    if (entry.path().extension() != ".sip") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    out[entry.path().stem().string()] = data.str();
  }
  return out;
}

const std::map<std::string, std::string>& messages() {
  // The function-local static loads the directory once, on first use, and every test shares the
  // same map.
  static const auto all = loadMessages();
  return all;
}

// A missing file or a failed parse records a non-fatal failure and returns a default Message, so
// the caller keeps running and its own expectations then fail.
Message parsed(const std::string& name) {
  auto it = messages().find(name);
  EXPECT_NE(it, messages().end()) << name;
  if (it == messages().end()) return {};
  auto m = tesk::sip::parse(it->second);
  EXPECT_TRUE(m) << name << ": " << m.error().text();
  return m ? *m : Message{};
}

}  // namespace

TEST(MessageFiles, ValidAreReadAndRoundTripInvalidAreRefused) {
  // Fewer than two files means the directory was not found or is empty; stopping here keeps the
  // loop from passing over nothing.
  ASSERT_GE(messages().size(), 2u) << "no message files in " << TESK_SIP_MESSAGES;
  for (const auto& [name, data] : messages()) {
    auto m = tesk::sip::parse(data);
    // Any name without the valid- prefix must be refused, not only names starting with invalid-.
    if (name.starts_with("valid-")) {
      ASSERT_TRUE(m) << name << ": " << m.error().text();
      // The written form must parse again and write back to the same text, so str() is stable
      // after one pass even where it differs from the file bytes.
      auto again = tesk::sip::parse(m->str());
      ASSERT_TRUE(again) << name << ": " << again.error().text() << "\n" << m->str();
      // Content-Length moves to the end when written; otherwise the text is stable.
      EXPECT_EQ(again->str(), m->str()) << name;
      EXPECT_EQ(again->body(), m->body()) << name;
    } else {
      ASSERT_FALSE(m) << name << " was accepted";
      // rfind at position 0 is a prefix test: every refusal must begin with "sip: ".
      EXPECT_EQ(m.error().text().rfind("sip: ", 0), 0u) << name;
    }
  }
}

TEST(MessageFiles, TortuousInviteReadsAsMeant) {
  Message m = parsed("valid-rfc4475-wsinv");
  EXPECT_EQ(m.method(), "INVITE");
  EXPECT_EQ(m.requestUri().params.str(), ";unknownparam");
  EXPECT_EQ(m.to()->tag(), "1918181833n");
  EXPECT_EQ(m.from()->displayName, "J Rosenberg \\\"");
  EXPECT_EQ(m.from()->tag(), "98asjd8");
  EXPECT_EQ(*m.intHeader("Max-Forwards"), 68u);
  EXPECT_EQ(*m.cseq(), (tesk::sip::CSeq{9, "INVITE"}));
  EXPECT_EQ(m.topVia()->host, "192.0.2.2");
  EXPECT_EQ(m.branch(), "390skdjuw");
  auto vias = m.headers().values("Via");
  ASSERT_EQ(vias.size(), 3u);
  auto third = tesk::sip::Via::parse(vias[2]);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->transport, "UDP");
  EXPECT_EQ(third->branch(), "z9hG4bK30239");
  EXPECT_EQ(m.header("Subject"), "");
  // The folded continuation lines of this header are joined with single spaces.
  EXPECT_EQ(m.header("NewFangledHeader"), "newfangled value continued newfangled value");
  auto contact = m.contact();
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->displayName, "Quoted string \"\"");
  EXPECT_EQ(contact->params.get("newparam"), "newvalue");
  EXPECT_TRUE(contact->params.has("secondparam"));
  EXPECT_EQ(contact->params.get("q"), "0.33");
  EXPECT_EQ(m.body().size(), 150u);
}

TEST(MessageFiles, TortureDetails) {
  Message escnull = parsed("valid-rfc4475-escnull");
  // The escaped NUL decodes into the user part, so the expected value is built with explicit
  // length 11; a plain literal would stop at the NUL.
  EXPECT_EQ(escnull.to()->uri.userUnescaped(), std::string("null-\0-null", 11));
  EXPECT_EQ(escnull.contacts()->size(), 2u);

  Message esc02 = parsed("valid-rfc4475-esc02");
  // Percent escapes apply only inside URIs, so the method token and the header name stay literal.
  EXPECT_EQ(esc02.method(), "RE%47IST%45R") << "% outside a URI is not an escape";
  EXPECT_EQ(esc02.contacts()->size(), 2u) << "C%6Fntact is another header";
  EXPECT_EQ(esc02.from()->displayName, "%Z%45");

  EXPECT_EQ(parsed("valid-rfc4475-lwsdisp").from()->displayName, "caller");

  Message dblreq = parsed("valid-rfc4475-dblreq");
  EXPECT_EQ(dblreq.method(), "REGISTER");
  // The file holds bytes after the first message; parsing stops at that message and its body stays
  // empty.
  EXPECT_EQ(dblreq.body(), "") << "the datagram's trailing bytes are not part of the message";

  Message semiuri = parsed("valid-rfc4475-semiuri");
  // An unescaped ';' in the user part stays part of the user, and the host follows the '@'.
  EXPECT_EQ(semiuri.requestUri().user, "user;par=u%40example.net");
  EXPECT_EQ(semiuri.requestUri().host, "example.com");
  EXPECT_EQ(semiuri.headers().values("Accept").size(), 6u);

  Message transports = parsed("valid-rfc4475-transports");
  std::vector<std::string> seen;
  // Via values are returned in message order, so the transports must match in that order,
  // including one the parser does not know.
  for (auto v : transports.headers().values("Via")) seen.push_back(tesk::sip::Via::parse(v)->transport);
  EXPECT_EQ(seen, (std::vector<std::string>{"UDP", "SCTP", "TLS", "UNKNOWN", "TCP"}));

  Message noreason = parsed("valid-rfc4475-noreason");
  EXPECT_EQ(noreason.status(), 100);
  EXPECT_EQ(noreason.reason(), "");

  Message badbranch = parsed("valid-rfc4475-badbranch");
  // A branch that is only the magic cookie, with nothing after it, is still read and returned as
  // is.
  EXPECT_EQ(badbranch.branch(), "z9hG4bK");
}

TEST(MessageFiles, EverydayTraffic) {
  Message challenge = parsed("valid-register-401");
  // The 401 carries several WWW-Authenticate values; the one chosen must be the SHA-256 challenge.
  auto chosen = tesk::sip::chooseChallenge(challenge.headers().values("WWW-Authenticate"));
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(chosen->algorithm, "SHA-256");
  EXPECT_EQ(challenge.topVia()->params.get("received"), "203.0.113.7");
  EXPECT_EQ(challenge.topVia()->params.get("rport"), "51234");

  Message webrtc = parsed("valid-invite-webrtc");
  EXPECT_EQ(webrtc.topVia()->transport, "WSS");
  EXPECT_NE(webrtc.body().find("a=fingerprint"), std::string::npos);
  EXPECT_TRUE(webrtc.contact()->uri.params.has("ob"));

  Message notify = parsed("valid-notify-refer");
  EXPECT_EQ(notify.header("Event"), "refer;id=93");
  EXPECT_EQ(notify.header("Content-Type"), "message/sipfrag;version=2.0");
  EXPECT_EQ(notify.body(), "SIP/2.0 200 OK\r\n");
}
