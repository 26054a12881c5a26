/*
 * Checks digest authentication end to end: Challenge::parse reads a challenge value into fields,
 * authorize combines it with a request of method, URI, username, password, client nonce and nonce
 * count to build a "Digest ..." credentials string, and chooseChallenge picks the first challenge
 * that value list can answer. The helper fields() splits credentials back into named values so
 * each test can compare single parameters against published or computed results. DigestSession is
 * checked for supplying its own client nonces and counts, and refusals are checked for their error
 * text and for never carrying the password.
 */
#include "sip/digest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using tesk::sip::authorize;
using tesk::sip::Challenge;
using tesk::sip::chooseChallenge;
using tesk::sip::DigestRequest;
using tesk::sip::DigestSession;

namespace {

// The auth-params of a credentials value, unquoted, by name.
std::map<std::string, std::string> fields(const std::string& credentials) {
  std::map<std::string, std::string> out;
  // Credentials must start with "Digest "; the prefix is then cut off by the fixed offset of seven
  // characters.
  EXPECT_EQ(credentials.rfind("Digest ", 0), 0u) << credentials;
  std::string s = credentials.substr(7);
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
    size_t eq = s.find('=', i);
    // With no further '=' the loop ends, so a trailing token with no value is dropped rather than
    // stored.
    if (eq == std::string::npos) break;
    std::string name = s.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    // A quoted value is read up to the closing quote, with a backslash taking the next character
    // literally: username="J\"sen" gives J"sen, which the userhash test relies on.
    if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
        value += s[i];
      }
      ++i;
    } else {
      // An unquoted value runs to the next comma or the end, e.g. nc=00000001 gives "00000001".
      size_t end = s.find(',', i);
      value = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? s.size() : end;
    }
    // A name seen twice keeps its last value.
    out[name] = value;
  }
  return out;
}

// Printf template with one %s for the algorithm, so the same realm, nonce and opaque serve both
// the MD5 and SHA-256 examples.
const char* const kRfc7616Challenge =
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=%s, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";

std::string rfc7616Challenge(const char* algorithm) {
  char buf[512];
  // The 512-byte buffer holds the template plus any algorithm name used here; snprintf truncates
  // rather than overruns.
  std::snprintf(buf, sizeof buf, kRfc7616Challenge, algorithm);
  return buf;
}

}  // namespace

// The worked examples of RFC 7616 3.9.1 and RFC 2617 3.5.
TEST(Digest, PublishedExamples) {
  struct Case {
    std::string challenge;
    const char* password;
    const char* cnonce;
    const char* response;
  } cases[] = {
      {rfc7616Challenge("MD5"), "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       "8ca523f5e9506fed4657c9700eebdbec"},
      {rfc7616Challenge("SHA-256"), "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       "Circle Of Life", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
  };
  for (const auto& c : cases) {
    auto ch = Challenge::parse(c.challenge);
    ASSERT_TRUE(ch) << ch.error().text();
    // Request fields in order: method, URI, username, password, client nonce and nonce count 1,
    // which must appear as the eight-digit "00000001".
    auto creds = authorize(*ch, {"GET", "/dir/index.html", "Mufasa", c.password, c.cnonce, 1});
    ASSERT_TRUE(creds) << creds.error().text();
    auto f = fields(*creds);
    EXPECT_EQ(f["response"], c.response) << c.challenge;
    EXPECT_EQ(f["username"], "Mufasa");
    EXPECT_EQ(f["uri"], "/dir/index.html");
    // The challenge offers "auth, auth-int" and the answer must pick auth.
    EXPECT_EQ(f["qop"], "auth");
    EXPECT_EQ(f["nc"], "00000001");
    EXPECT_EQ(f["cnonce"], c.cnonce);
    EXPECT_EQ(f["nonce"], ch->nonce);
    EXPECT_EQ(f["realm"], ch->realm);
    EXPECT_EQ(f["opaque"], ch->opaque);
    EXPECT_EQ(f["algorithm"], ch->algorithm);
    // Only derived hashes may appear; the password text must be absent from the whole credentials
    // string.
    EXPECT_EQ(creds->find(c.password), std::string::npos) << "the password never travels";
  }
}

// Values computed from the RFC 2617 / RFC 7616 formulas for the cases without published examples.
TEST(Digest, NoQopAndSessionForms) {
  struct Case {
    const char* challenge;
    const char* response;
    bool hasCnonce;
  } cases[] = {
      // RFC 2069 compatibility: response = H(HA1:nonce:HA2), no cnonce or nc.
      {"Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
       "670fd8c2df070c60b045671b8b24ff02", false},
      {"Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", qop=auth, "
       "algorithm=MD5-sess",
       "8e3825c57e897f5a0dec6c2d4e5059d0", true},
      {"Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", qop=auth, "
       "algorithm=SHA-256-sess",
       "b8822e12417cb7750f4e2b8515f0dcf25b7dd26993e80bee1426201446a7f59b", true},
  };
  for (const auto& c : cases) {
    auto ch = Challenge::parse(c.challenge);
    ASSERT_TRUE(ch) << ch.error().text();
    auto creds = authorize(*ch, {"GET", "/dir/index.html", "Mufasa", "Circle Of Life", "0a4f113b", 1});
    ASSERT_TRUE(creds) << creds.error().text();
    auto f = fields(*creds);
    EXPECT_EQ(f["response"], c.response) << c.challenge;
    // Without qop the credentials carry none of cnonce, nc or qop; with qop=auth all three appear,
    // so the sum is 0 or 2.
    EXPECT_EQ(f.count("cnonce"), c.hasCnonce ? 1u : 0u) << *creds;
    EXPECT_EQ(f.count("nc") + f.count("qop"), c.hasCnonce ? 2u : 0u) << *creds;
  }
}

TEST(Digest, ChallengeFields) {
  // Exercises lenient parsing: lowercase scheme, doubled space, no space after a comma, an escaped
  // quote inside nonce, stale=TRUE in capitals, a quoted algorithm, an empty opaque and an unknown
  // parameter that must be ignored.
  auto ch = Challenge::parse(
      "digest  realm=\"sip.example.com\",nonce=\"abc\\\"def\" , qop=\"auth\", stale=TRUE, algorithm=\"SHA-256\","
      "opaque=\"\", domain=\"sip:example.com\", x-unknown=token");
  ASSERT_TRUE(ch) << ch.error().text();
  EXPECT_EQ(ch->realm, "sip.example.com");
  EXPECT_EQ(ch->nonce, "abc\"def");
  EXPECT_EQ(ch->qop, std::vector<std::string>{"auth"});
  EXPECT_TRUE(ch->stale);
  EXPECT_EQ(ch->algorithm, "SHA-256");
  // hasOpaque tells an empty but present opaque apart from a missing one, since the two are
  // answered differently below.
  EXPECT_TRUE(ch->hasOpaque);
  EXPECT_EQ(ch->opaque, "");
  EXPECT_EQ(ch->domain, "sip:example.com");

  auto plain = Challenge::parse("Digest realm=\"r\", nonce=\"n\"");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->stale);
  EXPECT_FALSE(plain->hasOpaque);
  // A challenge without algorithm defaults to MD5, and without stale or qop those stay false and
  // empty.
  EXPECT_EQ(plain->algorithm, "MD5");
  EXPECT_TRUE(plain->qop.empty());

  // An empty opaque is still echoed; a missing one is not.
  auto withEmpty = authorize(*ch, {"REGISTER", "sip:example.com", "alice", "pw", "c", 1});
  ASSERT_TRUE(withEmpty);
  EXPECT_NE(withEmpty->find("opaque=\"\""), std::string::npos);
  auto without = authorize(*plain, {"REGISTER", "sip:example.com", "alice", "pw", "c", 1});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->find("opaque"), std::string::npos);
}

TEST(Digest, Refusals) {
  struct Case {
    const char* challenge;
    // The expected text is a substring, matched against the parse error if parsing fails, or else
    // against the authorize error.
    const char* error;  // from parsing, or else from authorize
  } cases[] = {
      {"Basic realm=\"x\"", "unsupported authentication scheme"},
      {"Digest nonce=\"n\"", "without realm"},
      {"Digest realm=\"r\"", "without nonce"},
      {"Digest realm=\"r, nonce=\"n\"", "invalid digest challenge"},
      {"Digest realm=\"r\", nonce", "invalid digest challenge"},
      {"", "unsupported authentication scheme"},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", "unsupported digest algorithm \"SHA-512-256\""},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=AKAv1-MD5", "unsupported digest algorithm"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "unsupported qop \"auth-int\""},
  };
  for (const auto& c : cases) {
    tesk::Error err;
    auto ch = Challenge::parse(c.challenge);
    if (!ch) {
      err = ch.error();
    } else {
      // No client nonce is given here; each case must fail on the challenge itself before one is
      // needed.
      auto creds = authorize(*ch, {"INVITE", "sip:bob@example.com", "alice", "secret", {}, 1});
      ASSERT_FALSE(creds) << c.challenge;
      err = creds.error();
    }
    EXPECT_TRUE(err.contains(c.error)) << c.challenge << " -> " << err.text();
    // Whatever the failure, the error text must not echo the password.
    EXPECT_FALSE(err.contains("secret"));
  }
}

TEST(Digest, ChoosesFirstAnswerableChallenge) {
  // The first value fails on its algorithm; the second is taken even though the third is also
  // answerable, so list order decides.
  auto chosen = chooseChallenge({"Digest realm=\"r\", nonce=\"1\", algorithm=SHA-512-256",
                                 "Digest realm=\"r\", nonce=\"2\", algorithm=SHA-256",
                                 "Digest realm=\"r\", nonce=\"3\", algorithm=MD5"});
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(chosen->nonce, "2");

  // With a single unanswerable challenge, the refusal reason is passed on; an empty list also
  // fails.
  auto none = chooseChallenge({"Digest realm=\"r\", nonce=\"1\", qop=auth-int"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().contains("unsupported qop"));
  EXPECT_FALSE(chooseChallenge({}));
}

TEST(Digest, SessionCountsUsesOfANonce) {
  DigestSession session;
  auto ch = Challenge::parse("Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"");
  ASSERT_TRUE(ch);
  std::vector<std::string> counts;
  std::set<std::string> cnonces;
  for (int i = 0; i < 3; ++i) {
    // The session form takes no client nonce or count: it makes a new client nonce each call and
    // counts uses of the same nonce.
    auto creds = session.authorize(*ch, "REGISTER", "sip:r", "alice", "pw");
    ASSERT_TRUE(creds);
    auto f = fields(*creds);
    counts.push_back(f["nc"]);
    cnonces.insert(f["cnonce"]);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"00000001", "00000002", "00000003"}));
  EXPECT_EQ(cnonces.size(), 3u) << "a fresh client nonce each time";
  // The count is tied to the nonce value, so changing the nonce restarts it at 1.
  ch->nonce = "n2";  // a new (stale) nonce starts again at 1
  auto creds = session.authorize(*ch, "REGISTER", "sip:r", "alice", "pw");
  ASSERT_TRUE(creds);
  EXPECT_EQ(fields(*creds)["nc"], "00000001");
}

TEST(Digest, UserhashAndEscapedUsername) {
  auto ch = Challenge::parse("Digest realm=\"api@example.org\", nonce=\"n\", qop=auth, algorithm=SHA-256, "
                             "userhash=true");
  ASSERT_TRUE(ch);
  auto creds = authorize(*ch, {"GET", "/doe.json", "J\"sen", "pw", "c", 1});
  ASSERT_TRUE(creds);
  auto f = fields(*creds);
  // With userhash the username sent is the hex hash, under the challenge algorithm, of
  // "username:realm", and userhash=true is echoed.
  auto expected = tesk::sip::digestHex("SHA-256", "J\"sen:api@example.org");
  ASSERT_TRUE(expected);
  EXPECT_EQ(f["username"], *expected);
  EXPECT_EQ(f["userhash"], "true");

  ch->userhash = false;
  creds = authorize(*ch, {"GET", "/doe.json", "J\"sen", "pw", "c", 1});
  ASSERT_TRUE(creds);
  // Without userhash the plain username is sent quoted, with its embedded quote escaped by a
  // backslash.
  EXPECT_NE(creds->find("username=\"J\\\"sen\""), std::string::npos) << *creds;
}
