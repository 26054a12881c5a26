/*
 * Table checks of the rules behind registration: reading host and port from the account fields,
 * refusing impossible ports, choosing the local address, how long to wait before a retry, when to
 * refresh, and turning errors into short Portuguese status text. Each case streams its input into
 * the failure message so a failing row names itself. One test changes the process-wide default
 * User-Agent and sets it back at its end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "base/context.hpp"

#include "phone/retry.hpp"
#include "phone/status_text.hpp"
#include "phone/server_address.hpp"
#include "phone/user_agent.hpp"

using namespace tesk;
using namespace tesk::phone;
using std::chrono::seconds;

// The scheme is dropped whatever its case and however many are stacked, and brackets around IPv6
// are dropped; a port that is empty or not digits comes out as 0, not as the default, while text
// with no port at all takes the default.
TEST(SplitHostPort, Table) {
  struct Case {
    const char* text;
    int64_t def;
    HostPort want;
  } cases[] = {
      {"pbx.example.com", 5060, {"pbx.example.com", 5060}},
      {"  pbx.example.com:5080 ", 5060, {"pbx.example.com", 5080}},
      {"sip:pbx.example.com:5070", 5060, {"pbx.example.com", 5070}},
      {"sips:pbx.example.com", 5061, {"pbx.example.com", 5061}},
      {"sip:sips:host:1", 0, {"host", 1}},
      {"SIP:host:1", 0, {"host", 1}},  // schemes in any case (RFC 3261 19.1.4)
      {"SIP:127.0.0.1", 5060, {"127.0.0.1", 5060}},
      {"SIPS:pbx.example.com", 5061, {"pbx.example.com", 5061}},
      {"Sips:[::1]", 5061, {"::1", 5061}},
      {"[::1]", 5060, {"::1", 5060}},  // the brackets are the notation's, not the host's
      {"[::1]:5060", 5070, {"::1", 5060}},
      {"::1", 5060, {"::1", 5060}},
      {"[2001:db8::1]:5062", 5060, {"2001:db8::1", 5062}},
      {"2001:db8::1", 5060, {"2001:db8::1", 5060}},
      {"host:", 5060, {"host", 0}},
      {"host:abc", 5060, {"host", 0}},
      {"", 5060, {"", 5060}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitHostPort(c.text, c.def), c.want) << c.text;
  }
}

// A port no server can have is refused as written, never replaced by the default port.
TEST(SplitHostPort, UnusablePortsAreNamedAsWritten) {
  const struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"127.0.0.1:70000", "70000"},
      {"sip:pbx.example.com:65536", "65536"},
      {"[2001:db8::1]:99999", "99999"},
      {" host:0 ", "0"},
      {"host:", ""},
      {"host:abc", "abc"},
      {"host:-1", "-1"},
      {"host:+5060", "+5060"},
      {"host:5060", std::nullopt},
      {"host:65535", std::nullopt},
      {"[::1]:1", std::nullopt},
      {"pbx.example.com", std::nullopt},
      {"2001:db8::1", std::nullopt},  // a bare IPv6 address names no port
      {"", std::nullopt},
  };
  // unusablePort hands back the port exactly as written, even "" for a trailing colon, and nullopt
  // both for a port in 1..65535 and for text with no port; "+5060" is refused though its digits
  // would fit.
  for (const auto& c : cases) EXPECT_EQ(unusablePort(c.text), c.want) << c.text;

  // accountPortProblem checks the domain first, then the outbound proxy, naming the field at
  // fault; an empty string means both pass.
  config::Account acct;
  acct.Domain = "127.0.0.1:70000";
  EXPECT_EQ(accountPortProblem(acct),
            "A porta 70000 em \"Domínio / servidor SIP\" não existe: use uma porta de 1 a 65535");
  acct.Domain = "pbx.example.com";
  acct.Server = "10.0.0.5:";
  EXPECT_EQ(accountPortProblem(acct),
            "Falta o número da porta depois de \":\" em \"Proxy de saída\": use uma porta de 1 a 65535");
  acct.Server = "10.0.0.5:5060";
  EXPECT_EQ(accountPortProblem(acct), "");
}

// An empty transport counts as udp, tls takes 5061 and the web transports their web ports.
// domainHostPort drops the scheme, keeps a written port and brackets a bare IPv6 address, so "::1"
// becomes "[::1]".
TEST(SplitHostPort, PortsAndDomainHost) {
  EXPECT_EQ(defaultPort("udp"), 5060);
  EXPECT_EQ(defaultPort(""), 5060);
  EXPECT_EQ(defaultPort("tcp"), 5060);
  EXPECT_EQ(defaultPort("tls"), 5061);
  EXPECT_EQ(defaultPort("ws"), 80);
  EXPECT_EQ(defaultPort("wss"), 443);
  EXPECT_EQ(domainHost("sip:pbx.example.com:5080"), "pbx.example.com");
  EXPECT_EQ(domainHost("[::1]"), "::1");
  for (auto [domain, want] : {std::pair{"[::1]", "[::1]"}, {"::1", "[::1]"}, {"[::1]:5062", "[::1]:5062"},
                              {"SIP:127.0.0.1", "127.0.0.1"}, {"sips:pbx.example.com:5081", "pbx.example.com:5081"}}) {
    EXPECT_EQ(domainHostPort(domain), want) << domain;
  }
  EXPECT_EQ(joinHostPort("::1", 5060), "[::1]:5060");
  EXPECT_EQ(joinHostPort("10.0.0.1", 80), "10.0.0.1:80");
}

// Backoff doubles from 3 s and stops at 60 s: counts 0 and 1 both give 3, count 4 gives 3·2³ = 24,
// and from count 6 on it is 60.
TEST(RetryDelay, GrowsThenCapsAndAuthFailuresWaitLongest) {
  Error plain = fail("timeout");
  int64_t counts[] = {0, 1, 2, 3, 4, 5, 6, 7, 100};
  int want[] = {3, 3, 6, 12, 24, 48, 60, 60, 60};
  for (size_t i = 0; i < std::size(counts); ++i) {
    EXPECT_EQ(retryDelay(counts[i], plain), seconds(want[i])) << counts[i];
  }
  // Refused credentials (401, 403, 407) wait the full 60 s even on the first failure.
  for (int status : {401, 403, 407}) {
    EXPECT_EQ(retryDelay(1, sipRefusal("register", status, "Nope").wrap("x")), seconds(60)) << status;
  }
  // A port, an address or a reason phrase that holds those digits is no refused password.
  for (const Error& err : {Error(ErrorKind::System, "dial tcp 127.0.0.1:5401: connection refused", ECONNREFUSED),
                           fail("listen udp 10.0.40.3:14071: in use"), sipRefusal("register", 503, "403 later")}) {
    EXPECT_EQ(retryDelay(1, err), seconds(3)) << err.text();
  }
}

// One text for every credential refusal, whichever of the three statuses it came with.
constexpr const char* kBadCredentials =
    "usuário ou senha inválidos; confira \"Usuário / Ramal\", \"Senha\" e, em Avançado, \"Usuário de autenticação\"";

TEST(FriendlyErr, Table) {
  std::string hundred(100, 'x');
  // A zero timeout followed by wait makes sure the deadline has passed before err() is read; that
  // error must read the same as a server that never answered.
  Context expired = Context::background().withTimeout(std::chrono::milliseconds(0));
  expired.wait();
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {sipRefusal("register", 401, "Unauthorized"), kBadCredentials},
      {sipRefusal("register", 403, "Forbidden after timeout"), kBadCredentials},
      {sipRefusal("register", 407, "Proxy Authentication Required"), kBadCredentials},
      {fail(ErrorKind::HostNotFound, "lookup pbx: no such host"), "servidor não encontrado; confira \"Domínio / servidor SIP\""},
      {fail(ErrorKind::NameServerSilent, "lookup pbx: no such host (DNS did not answer)"),
       "o servidor de nomes (DNS) não respondeu"},
      {fail(ErrorKind::NoAnswer, "timeout: no answer to REGISTER from 10.0.4.4"), "servidor não respondeu"},
      {expired.err(), "servidor não respondeu"},
      {Error(ErrorKind::System, "dial tcp 127.0.0.1:5403: connection refused", ECONNREFUSED).wrap("register"),
       "conexão recusada"},
      {sipRefusal("register", 503, "Service Unavailable"), "o servidor recusou o registro (SIP 503)"},
      {sipRefusal("register", 423, "Interval Too Brief"), "o servidor recusou o registro (SIP 423)"},
      // A reason phrase says nothing about the cause: the status does.
      {sipRefusal("register", 500, "no such host timeout connection refused 401"),
       "o servidor recusou o registro (SIP 500)"},
      {fail(hundred), std::string(90, 'x') + "…"},
      {fail(std::string(90, 'y')), std::string(90, 'y')},
  };
  // Plain text is cut to 90 characters plus "…": the 100-x case is cut, the 90-y case comes back
  // whole.
  for (const auto& c : cases) EXPECT_EQ(friendlyErr(c.err), c.want) << c.err.text();
}

// Blank input, or the bare product name after trimming, stands for the full default; the match is
// by case, so "morlind tesk" is sent as written.
TEST(UserAgentHeader, DefaultStandsForEmptyAndBareProductName) {
  setDefaultUserAgent("Morlind Tesk 2.0.6 (linux)");
  EXPECT_EQ(userAgentHeader(""), "Morlind Tesk 2.0.6 (linux)");
  EXPECT_EQ(userAgentHeader("   "), "Morlind Tesk 2.0.6 (linux)");
  EXPECT_EQ(userAgentHeader(" Morlind Tesk "), "Morlind Tesk 2.0.6 (linux)");
  EXPECT_EQ(userAgentHeader("morlind tesk"), "morlind tesk");
  EXPECT_EQ(userAgentHeader(" Morlind Tesk 9 "), "Morlind Tesk 9");
  // Puts the default back so later tests in the same process do not see the value set here.
  setDefaultUserAgent(std::string(kProductName));
}

// An unresolvable server falls back to the IPv4 loopback, while an IPv6 loopback server gets
// "::1".
TEST(LocalIPFor, LoopbackAndUnresolvable) {
  EXPECT_EQ(localIPFor("127.0.0.1", 5060), "127.0.0.1");
  EXPECT_EQ(localIPFor("name.invalid", 5060), "127.0.0.1");
  EXPECT_EQ(localIPFor("::1", 5060), "::1");
}

// Expiry is the asked value but never under 60 s; refresh is half the expiry, and udp never waits
// past 30 s. Example: tls asking 61 keeps 61 and refreshes at 30.5 s; wss asking 0 gets 60 and 30
// s.
TEST(RegistrationTiming, ExpiryAtLeastAMinuteRefreshAtHalfAndUdpEvery30s) {
  using std::chrono::milliseconds;
  struct Case {
    const char* transport;
    int64_t expires;
    int64_t wantExpiry;
    milliseconds wantRefresh;
  } cases[] = {
      {"udp", 600, 600, milliseconds(30000)},  {"udp", 30, 60, milliseconds(30000)},
      {"tcp", 600, 600, milliseconds(300000)}, {"tcp", 30, 60, milliseconds(30000)},
      {"tls", 61, 61, milliseconds(30500)},    {"wss", 0, 60, milliseconds(30000)},
  };
  for (const auto& c : cases) {
    RegistrationTiming t = registrationTiming(c.transport, c.expires);
    EXPECT_EQ(t.expiry, seconds(c.wantExpiry)) << c.transport << " " << c.expires;
    EXPECT_EQ(t.refresh, c.wantRefresh) << c.transport << " " << c.expires;
  }
}

// The library's words never reach the status: the certificate, the port and the disk are told in Portuguese
// with what to do, and such a sentence is never cut.
TEST(FriendlyErr, LibraryTextsBecomeWholePortugueseSentences) {
  std::string tls = friendlyErr(
      fail(ErrorKind::TlsUntrusted, "tls: certificate verify failed: self-signed certificate (127.0.0.1)").wrap("register"));
  EXPECT_TRUE(tls.starts_with("o certificado TLS do servidor")) << tls;
  EXPECT_NE(tls.find("README em \"Central com certificado próprio ou autoassinado\""), std::string::npos) << tls;
  // Longer than the 90-character cut, which shows these sentences are kept whole.
  EXPECT_GT(tls.size(), 90u);
  // The port to name travels as the error's last argument, not read back out of the library's
  // text.
  std::string port = plainCause(Error(ErrorKind::System, "listen udp 0.0.0.0:4010: address already in use", EADDRINUSE, "4010"));
  EXPECT_TRUE(port.starts_with("a porta 4010 já está em uso por outro programa")) << port;
}

// A name the name server says does not exist is the field's to mend: the one the REGISTER's server comes from.
TEST(FriendlyErr, UnknownServerNameNamesItsField) {
  const Error missing = fail(ErrorKind::HostNotFound, "lookup pbx.invalid: no such host");
  config::Account account;
  account.Domain = "pbx.invalid";
  // serverField names the proxy when it is set and the domain otherwise, so the same lookup error
  // points at different fields.
  EXPECT_EQ(friendlyErr(missing, serverField(account)), "servidor não encontrado; confira \"Domínio / servidor SIP\"");
  account.Server = "proxy.invalid:5080";
  EXPECT_EQ(friendlyErr(missing, serverField(account)), "servidor não encontrado; confira \"Proxy de saída\"");
}

// The 89 x's are followed by "ç", two bytes in UTF-8 at bytes 89 and 90; a cut at 90 bytes would
// split it, so the shown text stops after byte 89.
TEST(FriendlyErr, LongTextIsCutOnACharacterBoundary) {
  std::string text = std::string(89, 'x') + "ção and more text to make it long";
  std::string shown = friendlyErr(fail(text));
  EXPECT_EQ(shown, std::string(89, 'x') + "…");
}

// Unlike localIPFor, routeLocalIP gives no fallback: an unresolvable name is an error whose kind
// says why.
TEST(RouteLocalIP, LoopbackServerIsARouteAnUnresolvableNameIsNot) {
  EXPECT_EQ(routeLocalIP("127.0.0.1", 5060).valueOr(""), "127.0.0.1");
  auto unknown = routeLocalIP("name.invalid", 5060);
  EXPECT_FALSE(unknown);
  EXPECT_NE(unknown.error().kind(), ErrorKind::Unknown) << "why is told";
}

// The refresh is the smaller of the base interval and half the grant, but never under 1 s.
// Examples: udp granted 40 gives 20 s; tcp granted 120 gives 60 s; granted 1 gives 0.5 s, raised
// to 1 s.
TEST(RefreshInterval, AShorterGrantBringsTheRefreshForwardALongerOneNeverDelaysIt) {
  using std::chrono::milliseconds;
  struct Case {
    const char* transport;
    int64_t asked;
    int64_t granted;
    milliseconds want;
  } cases[] = {
      {"udp", 600, 600, milliseconds(30000)},   // as asked: the fixed interval
      {"udp", 600, 3600, milliseconds(30000)},  // a longer grant never pushes it back
      {"udp", 600, 40, milliseconds(20000)},    // half of a grant under twice the interval
      {"tcp", 600, 600, milliseconds(300000)},
      {"tcp", 600, 120, milliseconds(60000)},
      {"tls", 61, 61, milliseconds(30500)},
      {"tcp", 600, 61, milliseconds(30500)},
      {"udp", 600, 1, milliseconds(1000)},      // never under a second
  };
  for (const auto& c : cases) {
    RegistrationTiming t = registrationTiming(c.transport, c.asked);
    EXPECT_EQ(refreshInterval(t.refresh, seconds(c.granted)), c.want) << c.transport << " " << c.granted;
  }
}

// The delay is the larger of the backoff and Retry-After: after 5 failures the backoff of 48 s
// beats 30 s, a Retry-After of 1 s still waits 3 s, and 600 s outlasts anything the backoff would
// give.
TEST(RetryDelay, RetryAfterIsALowerBound) {
  struct Case {
    int64_t failures;
    const char* err;
    std::optional<seconds> retryAfter;
    seconds want;
  } cases[] = {
      {1, "register: 503 Service Unavailable", seconds(120), seconds(120)},
      {1, "register: 503 Service Unavailable", seconds(1), seconds(3)},
      {5, "register: 500 Busy", seconds(30), seconds(48)},
      {1, "register: 500 Busy", std::nullopt, seconds(3)},
      {1, "register: 403 Forbidden", seconds(600), seconds(600)},
  };
  // These errors are built from plain text, so the "403" in one of them does not make it a
  // credential refusal.
  for (const auto& c : cases) EXPECT_EQ(retryDelay(c.failures, fail(c.err), c.retryAfter), c.want) << c.err;
}
