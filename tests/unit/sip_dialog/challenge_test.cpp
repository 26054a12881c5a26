// Requests inside a call of either direction against a raw far end that challenges each of them (as PBXs do
// that authenticate every request): each challenge is answered once, with the layer's credentials, as a new
// request of the dialog; a stale nonce once more; any other second challenge is the final answer.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "peers.hpp"
#include "sip/digest.hpp"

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

DialogOptions withCredentials() {
  DialogOptions o;
  o.username = kUser;
  o.password = kPassword;
  return o;
}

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

// A call between bob (whose layer holds the credentials) and the raw peer, placed from either side.
struct RawCall {
  Peer bob{"bob", withCredentials()};
  RawPeer raw;
  std::shared_ptr<Dialog> dialog;
  std::optional<IncomingCall> incoming;

  explicit RawCall(bool bobCalls) {
    if (!bobCalls) {
      incoming.emplace(bob, raw, plainSdp(40000));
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

// The next request of method with a higher CSeq than seq: retransmissions of an earlier one are passed over.
std::optional<Message> nextAfter(RawPeer& raw, const std::string& method, std::uint32_t seq,
                                 std::chrono::milliseconds timeout = 3000ms) {
  return raw.next(
      [&](const Message& m) { return m.isRequest() && m.method() == method && m.cseq() && m.cseq()->number > seq; },
      timeout);
}

std::string challenge(const std::string& nonce, bool stale = false) {
  return "Digest realm=\"pbx.test\", nonce=\"" + nonce + "\", algorithm=MD5, qop=\"auth\"" +
         (stale ? ", stale=true" : "");
}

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
    RawCall call(c.bobCalls);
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

}  // namespace
}  // namespace tesk::sip
