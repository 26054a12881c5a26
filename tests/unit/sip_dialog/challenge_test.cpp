// Requests inside a call of either direction against a raw far end that challenges each of them (as PBXs do
// that authenticate every request): each challenge of the account's own server is answered once, with the
// layer's credentials, as a new request of the dialog; a stale nonce once more; any other second challenge is
// the final answer. A challenge of anyone else gets no credentials at all.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "peers.hpp"
#include "sip/digest.hpp"
#include "sip/dialog_requests.hpp"
#include "sip/register.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;
using testing::IncomingCall;
using testing::limit;
using testing::Peer;
using testing::plainSdp;
using testing::rawAnswer;
using testing::RawPeer;

constexpr const char* kUser = "bob";
constexpr const char* kPassword = "secret";

DialogOptions withCredentials(std::shared_ptr<AccountServer> server) {
  DialogOptions o;
  o.username = kUser;
  o.password = kPassword;
  o.server = std::move(server);
  return o;
}

constexpr const char* kServerRealm = "pbx.test";
constexpr const char* kForeignRealm = "attacker.example";

std::string param(const std::string& header, const std::string& name) {
  std::smatch m;
  std::regex_search(header, m, std::regex(name + "=\"?([^\",]*)\"?"));
  return m.empty() ? std::string() : m[1].str();
}

// Whether the request carries the right answer to this challenge (401: Authorization, 407:
// Proxy-Authorization) for its method and our credentials.
bool answers(const Message& request, int status, const std::string& challenge) {
  auto given = request.header(status == 407 ? "Proxy-Authorization" : "Authorization");
  if (!given) return false;
  std::string text(*given);
  auto parsed = Challenge::parse(challenge);
  std::string uri = param(text, "uri"), cnonce = param(text, "cnonce"), nc = param(text, "nc");
  if (!parsed || nc.empty()) return false;
  DigestRequest d;
  d.method = request.method();
  d.uri = uri;
  d.username = kUser;
  d.password = kPassword;
  d.cnonce = cnonce;
  d.nonceCount = static_cast<std::uint32_t>(std::stoul(nc, nullptr, 16));
  auto expected = authorize(*parsed, d);
  return expected && param(*expected, "response") == param(text, "response") && param(text, "nonce") == parsed->nonce;
}

Message challengeTo(const Message& request, int status, const std::string& challenge, const RawPeer& raw) {
  Message r = rawAnswer(request, status, status == 407 ? "Proxy Authentication Required" : "Unauthorized", raw);
  r.appendHeader(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", challenge);
  return r;
}

// The next request of method with a higher CSeq than seq: retransmissions of an earlier one are passed over.
std::optional<Message> nextAfter(RawPeer& raw, const std::string& method, std::uint32_t seq,
                                 std::chrono::milliseconds timeout = 3000ms) {
  return raw.next(
      [&](const Message& m) { return m.isRequest() && m.method() == method && m.cseq() && m.cseq()->number > seq; },
      timeout);
}

std::string challengeIn(const std::string& realm, const std::string& nonce, bool stale = false) {
  return "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", algorithm=MD5, qop=\"auth\"" +
         (stale ? ", stale=true" : "");
}

// bob registers with registrar, which challenges the REGISTER with each of these (status, realm) in turn, then
// takes it: the registrar is the account's server from then on, for the realms it used.
void registerWith(Peer& bob, RawPeer& registrar, const std::shared_ptr<AccountServer>& server,
                  const std::vector<std::pair<int, std::string>>& challenges) {
  RegisterOptions o;
  o.authUser = kUser;
  o.password = kPassword;
  o.server = server;
  auto tx = RegisterTransaction::create(limit(), bob.ua, Uri::sip(kUser, "127.0.0.1", registrar.port()), o);
  ASSERT_TRUE(tx) << tx.error().text();
  std::thread serve([&] {
    std::uint32_t seq = 0;
    for (const auto& [status, realm] : challenges) {
      auto r = nextAfter(registrar, "REGISTER", seq);
      if (!r) return;
      seq = r->cseq()->number;
      Message c = rawAnswer(*r, status, "Unauthorized", registrar);
      c.appendHeader(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", challengeIn(realm, "r" + realm));
      registrar.send(c);
    }
    if (auto r = nextAfter(registrar, "REGISTER", seq)) registrar.send(rawAnswer(*r, 200, "OK", registrar));
  });
  Error err = (*tx)->registerWithin(limit(), 10s);
  serve.join();
  EXPECT_FALSE(err) << err.text();
}

// How the far end of a call stands to the account's server.
enum class Reach {
  Server,        // it is the server (a PBX that is also the registrar)
  Stranger,      // it is not: a caller straight to our port, a callee somewhere else
  BehindServer,  // its requests and ours pass the server, which record-routes (it calls us)
};

// A call between bob (whose layer holds the credentials) and the raw peer, placed from either side, after
// bob registered with the account's server (the raw peer itself, or another raw peer).
struct RawCall {
  std::shared_ptr<AccountServer> server = std::make_shared<AccountServer>();
  Peer bob{"bob", withCredentials(server)};
  RawPeer raw;
  std::optional<RawPeer> registrar;  // the account's server when the raw peer is a stranger
  std::shared_ptr<Dialog> dialog;
  std::optional<IncomingCall> incoming;

  explicit RawCall(bool bobCalls, Reach reach = Reach::Server,
                   const std::vector<std::pair<int, std::string>>& registerChallenges = {{401, kServerRealm}}) {
    if (reach == Reach::Stranger) registrar.emplace();
    registerWith(bob, registrar ? *registrar : raw, server, registerChallenges);
    if (!bobCalls) {
      std::vector<std::string> routes;
      std::string contact;
      if (reach == Reach::BehindServer) {
        routes.push_back("<sip:127.0.0.1:" + std::to_string(raw.port()) + ";lr>");
        contact = "<sip:caller@127.0.0.1:9>";  // where only the server's route leads
      }
      incoming.emplace(bob, raw, plainSdp(40000), routes, contact);
      raw.send(incoming->ack(), bob.port);
      auto answered = incoming->answered.wait(limit());
      if (!answered) throw std::runtime_error(answered.error().text());
      dialog = answered->dialog;
      return;
    }
    auto client = *bob.layer->newClientDialog(Uri::sip("raw", "127.0.0.1", raw.port()));
    std::thread answer([this] {
      auto invite = raw.expect("INVITE");
      if (!invite) return;
      Message ok = rawAnswer(*invite, 200, "OK", raw);
      ok.setBody(plainSdp(40000), "application/sdp");
      raw.send(ok);
    });
    auto media = client->invite(limit(), {});  // no credentials of its own: the layer's serve
    answer.join();
    if (!media) throw std::runtime_error(media.error().text());
    if (auto err = client->ack(limit())) throw std::runtime_error(err.text());
    if (!raw.expect("ACK")) throw std::runtime_error("no ACK");
    dialog = client;
  }
};

std::string challenge(const std::string& nonce, bool stale = false) { return challengeIn(kServerRealm, nonce, stale); }

// The far end's answers to our hold (re-INVITE) and our BYE: a first challenge, then what the case gives.
TEST(Challenge, InDialogRequestsOfEitherCallAnswerEachChallengeOnce) {
  struct Case {
    const char* name;
    bool bobCalls;
    int status;        // the challenge's status
    bool staleAgain;   // the answered request is challenged once more, its nonce stale
    bool refuseAgain;  // the answered request is challenged once more, the same nonce: our credentials are wrong
  } cases[] = {
      {"incoming call, 407", false, 407, false, false}, {"outgoing call, 407", true, 407, false, false},
      {"incoming call, 401", false, 401, false, false}, {"outgoing call, 401", true, 401, false, false},
      {"stale nonce", false, 407, true, false},         {"credentials refused", true, 401, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawCall call(c.bobCalls, Reach::Server);
    const char* answerHeader = c.status == 407 ? "Proxy-Authorization" : "Authorization";
    std::optional<Message> lastAnswered;
    // Takes the next request of method, challenges it as the case says, and answers the last one with
    // `final`.
    auto serve = [&](const std::string& method, const std::function<Message(const Message&)>& final) {
      auto first = call.raw.expect(method);
      ASSERT_TRUE(first);
      call.raw.send(challengeTo(*first, c.status, challenge("n1"), call.raw));
      auto second = nextAfter(call.raw, method, first->cseq()->number);
      ASSERT_TRUE(second);
      EXPECT_TRUE(answers(*second, c.status, challenge("n1"))) << second->str();
      EXPECT_EQ(second->cseq()->number, first->cseq()->number + 1) << "a new request of the dialog";
      EXPECT_EQ(second->callId(), first->callId());
      Message last = *second;
      if (c.staleAgain || c.refuseAgain) {
        std::string again = challenge(c.staleAgain ? "n2" : "n1", c.staleAgain);
        call.raw.send(challengeTo(*second, c.status, again, call.raw));
        if (c.refuseAgain) {
          EXPECT_FALSE(nextAfter(call.raw, method, second->cseq()->number, 500ms)) << "a refused answer is not sent again";
          return;
        }
        auto third = nextAfter(call.raw, method, second->cseq()->number);
        ASSERT_TRUE(third);
        EXPECT_TRUE(answers(*third, c.status, again)) << third->str();
        last = *third;
        call.raw.send(challengeTo(last, c.status, challenge("n3", true), call.raw));
        EXPECT_FALSE(nextAfter(call.raw, method, third->cseq()->number, 500ms))
            << "one stale nonce is answered, not a chain of them";
        return;
      }
      lastAnswered = last;
      call.raw.send(final(last));
    };

    Error held;
    std::thread holding([&] { held = call.dialog->hold(limit()); });
    serve("INVITE", [&](const Message& reinvite) {
      Message ok = rawAnswer(reinvite, 200, "OK", call.raw);
      ok.setHeader("Contact", "<sip:raw@" + call.raw.hostPort() + ">");
      ok.setBody(plainSdp(40000, "recvonly"), "application/sdp");
      return ok;
    });
    holding.join();
    const bool settles = !c.staleAgain && !c.refuseAgain;
    if (settles) {
      EXPECT_FALSE(held) << held.text();
      auto ack = nextAfter(call.raw, "ACK", lastAnswered->cseq()->number - 1);
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->header(answerHeader), lastAnswered->header(answerHeader))
          << "the ACK carries the credentials of the INVITE it acknowledges";
    } else {
      ASSERT_TRUE(held);
      EXPECT_EQ(held.sipStatus(), c.status) << held.text();
    }

    Error ended;
    std::thread hangingUp([&] { ended = call.dialog->bye(limit()); });
    serve("BYE", [&](const Message& bye) { return rawAnswer(bye, 200, "OK", call.raw); });
    hangingUp.join();
    EXPECT_EQ(bool(ended), !settles) << ended.text();
    EXPECT_TRUE(call.dialog->context().done());
  }
}

// Our re-INVITE, INFO and BYE challenged by far ends that are or are not the account's server, in its realm
// or another: only the server's challenge in its own realm is answered. Anyone else's gets no credentials
// (a dictionary would find the password from them); the request fails with ForeignChallenge, and a BYE so
// refused still ends the call on our side.
TEST(Challenge, OnlyTheAccountServersChallengesAreAnswered) {
  struct Case {
    const char* name;
    bool bobCalls;
    Reach reach;
    const char* realm;
    bool answered;
  } cases[] = {
      {"a caller straight to our port, a realm of its own", false, Reach::Stranger, kForeignRealm, false},
      {"a caller straight to our port, the server's realm", false, Reach::Stranger, kServerRealm, false},
      {"a callee we dialled, a realm of its own", true, Reach::Stranger, kForeignRealm, false},
      {"a callee we dialled, the server's realm", true, Reach::Stranger, kServerRealm, false},
      {"the server calls (a PBX that is the registrar)", false, Reach::Server, kServerRealm, true},
      {"we call the server", true, Reach::Server, kServerRealm, true},
      {"the server, a realm it never used", true, Reach::Server, kForeignRealm, false},
      {"a caller behind the record-routing server, its realm", false, Reach::BehindServer, kServerRealm, true},
      {"a caller behind the record-routing server, a realm of its own", false, Reach::BehindServer, kForeignRealm,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawCall call(c.bobCalls, c.reach);
    // Challenges the next request of method with 401 in the case's realm; answers what comes again with
    // `final`, or sees that nothing does.
    auto serve = [&](const std::string& method, int finalStatus) {
      auto first = call.raw.expect(method);
      ASSERT_TRUE(first);
      const std::string asked = challengeIn(c.realm, "n-" + method);
      call.raw.send(challengeTo(*first, 401, asked, call.raw));
      auto second = nextAfter(call.raw, method, first->cseq()->number, c.answered ? 3000ms : 600ms);
      if (!c.answered) {
        EXPECT_FALSE(second) << "credentials went to someone else: " << second->str();
        return;
      }
      ASSERT_TRUE(second);
      EXPECT_TRUE(answers(*second, 401, asked)) << second->str();
      Message last = rawAnswer(*second, finalStatus, "OK", call.raw);
      if (method == "INVITE") last.setBody(plainSdp(40000, "recvonly"), "application/sdp");
      call.raw.send(last);
    };
    auto expectOutcome = [&](const Error& err, const char* what) {
      if (c.answered) {
        EXPECT_FALSE(err) << what << ": " << err.text();
      } else {
        ASSERT_TRUE(err) << what;
        EXPECT_EQ(err.kind(), ErrorKind::ForeignChallenge) << what << ": " << err.text();
      }
    };

    Error held;
    std::thread holding([&] { held = call.dialog->hold(limit()); });
    serve("INVITE", 200);
    holding.join();
    expectOutcome(held, "hold");

    Result<Message> info = fail("not sent");
    std::thread informing([&] {
      info = call.dialog->send(limit(), Message::request("INFO", *call.dialog->remoteContact()));
    });
    serve("INFO", 200);
    informing.join();
    expectOutcome(info ? Error() : info.error(), "INFO");

    Error ended;
    std::thread hangingUp([&] { ended = call.dialog->bye(limit()); });
    serve("BYE", 200);
    hangingUp.join();
    expectOutcome(ended, "BYE");
    EXPECT_TRUE(call.dialog->context().done()) << "the call goes on on our side";
  }
}

// Our INVITE to the account's server: each realm the server used is answered once, the earlier answers kept,
// whether an outbound proxy's 407 and then a PBX's 401 come one after the other or one 407 brings two
// challenges; a second challenge of a realm answered already is the final answer unless its nonce is stale. A
// callee that is not the server gets nothing, whatever the realm.
TEST(Challenge, InviteAnswersEachRealmOfTheServerOnce) {
  using Ask = std::vector<std::pair<int, std::vector<std::string>>>;  // per answer: status, realms challenged
  struct Case {
    const char* name;
    Reach reach;
    Ask asks;
    std::vector<int> answeredRealms;  // after each challenge: how many credentials the INVITE carries then
    int finalStatus;                  // 0: answered 200; else the error's status
    bool foreign = false;
  } cases[] = {
      {"a proxy's 407, then a PBX's 401", Reach::Server, {{407, {"proxy.test"}}, {401, {kServerRealm}}}, {1, 2}, 0},
      {"one 407, two challenges", Reach::Server, {{407, {"proxy.test", kServerRealm}}}, {2}, 0},
      {"a realm challenged again", Reach::Server, {{407, {"proxy.test"}}, {407, {"proxy.test"}}}, {1}, 407},
      {"a stale nonce", Reach::Server, {{401, {kServerRealm}}, {401, {kServerRealm + std::string(" stale")}}}, {1, 1}, 0},
      {"a callee that is not the server", Reach::Stranger, {{401, {kServerRealm}}}, {}, 401, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<AccountServer>();
    Peer bob{"bob", withCredentials(server)};
    RawPeer raw;
    std::optional<RawPeer> registrar;
    if (c.reach == Reach::Stranger) registrar.emplace();
    registerWith(bob, registrar ? *registrar : raw, server, {{407, "proxy.test"}, {401, kServerRealm}});

    auto client = *bob.layer->newClientDialog(Uri::sip("raw", "127.0.0.1", raw.port()));
    std::thread far([&] {
      std::uint32_t seq = 0;
      int n = 0;
      for (const auto& [status, realms] : c.asks) {
        auto invite = nextAfter(raw, "INVITE", seq);
        if (!invite) return;
        seq = invite->cseq()->number;
        if (n > 0) {
          EXPECT_EQ(credentialsOf(*invite).size(), static_cast<size_t>(c.answeredRealms[n - 1])) << invite->str();
        }
        Message r = rawAnswer(*invite, status, "Unauthorized", raw);
        for (const auto& realm : realms) {
          const bool stale = realm.ends_with(" stale");
          const std::string name = stale ? realm.substr(0, realm.size() - 6) : realm;
          r.appendHeader(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate",
                         challengeIn(name, "i" + std::to_string(n) + name, stale));
        }
        raw.send(r);
        ++n;
        if (!raw.expect("ACK")) return;
      }
      auto invite = nextAfter(raw, "INVITE", seq, c.finalStatus ? 600ms : 3000ms);
      if (c.finalStatus) {
        EXPECT_FALSE(invite) << "answered again: " << invite->str();
        return;
      }
      if (!invite) return;
      EXPECT_EQ(credentialsOf(*invite).size(), static_cast<size_t>(c.answeredRealms.back())) << invite->str();
      for (const auto& h : credentialsOf(*invite)) EXPECT_NE(h.value.find("username=\"bob\""), std::string::npos);
      Message ok = rawAnswer(*invite, 200, "OK", raw);
      ok.setBody(plainSdp(40000), "application/sdp");
      raw.send(ok);
    });
    auto media = client->invite(limit(), {});
    far.join();
    if (!c.finalStatus) {
      ASSERT_TRUE(media) << media.error().text();
      EXPECT_FALSE(client->ack(limit()));
      Error ended;
      std::thread hangingUp([&] { ended = client->bye(limit()); });
      if (auto bye = raw.expect("BYE")) raw.send(rawAnswer(*bye, 200, "OK", raw));
      hangingUp.join();
      continue;
    }
    ASSERT_FALSE(media);
    EXPECT_EQ(media.error().code(), c.finalStatus) << media.error().text();
    EXPECT_EQ(media.error().kind() == ErrorKind::ForeignChallenge, c.foreign) << media.error().text();
  }
}

}  // namespace
}  // namespace tesk::sip
