// The far end's request that comes in the same burst as the message that opens or confirms its dialog
// (RFC 3261 12.1): the dialog exists from the moment that message is taken in, whatever the thread that
// waits for it is doing.
#include <gtest/gtest.h>

#include <thread>

#include "peers.hpp"
#include "sip/dialog_media.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;
using testing::Answered;
using testing::IncomingCall;
using testing::limit;
using testing::Peer;
using testing::plainSdp;
using testing::rawAnswer;
using testing::RawPeer;

// A request of the raw callee inside the dialog that its answer (To tag `tag`) to invite opened.
Message calleeRequest(const Message& invite, const RawPeer& raw, const std::string& tag, const std::string& method,
                      int seq) {
  auto contact = invite.contact();
  Message m = Message::request(method, contact ? contact->uri : invite.requestUri());
  m.appendHeader("Via", "SIP/2.0/UDP " + raw.hostPort() + ";branch=z9hG4bKcallee" + method + std::to_string(seq));
  auto to = invite.to();
  to->params.set("tag", tag);
  m.appendHeader("From", to->str());
  m.appendHeader("To", *invite.header("From"));
  m.appendHeader("Call-ID", invite.callId());
  m.appendHeader("CSeq", std::to_string(seq) + " " + method);
  m.appendHeader("Max-Forwards", "70");
  if (method == "NOTIFY") {
    m.appendHeader("Event", "refer");
    m.appendHeader("Subscription-State", "active;expires=60");
  }
  return m;
}

// An INVITE of alice's to the raw peer whose thread is held in the callback of the first provisional answer
// until release(): what the raw peer sends meanwhile is taken in by the transport alone.
struct HeldInvite {
  std::shared_ptr<ClientDialog> dialog;
  Context ctx = Context::background().withCancel();
  Promise<Done> holding, released;
  Promise<std::shared_ptr<DialogMedia>> result;
  std::thread thread;

  HeldInvite(Peer& alice, RawPeer& raw) {
    dialog = *alice.layer->newClientDialog(Uri::sip("raw", "127.0.0.1", raw.port()));
    thread = std::thread([this] {
      InviteOptions o;
      bool first = true;
      o.onResponse = [&](const Message&) {
        if (!std::exchange(first, false)) return;
        holding.set(Done{});
        (void)released.wait(limit());
      };
      result.set(dialog->invite(ctx, o));
    });
  }
  ~HeldInvite() {
    released.set(Done{});
    ctx.cancel();
    thread.join();
  }
};

TEST(Burst, CalleesRequestRightBehindTheAnswerFindsItsDialog) {
  struct Case {
    int answer;
    const char* method;
    int expected;
  } cases[] = {
      {180, "UPDATE", 200}, {180, "INFO", 200},  {183, "UPDATE", 200}, {200, "BYE", 200},
      {200, "INFO", 200},   {200, "NOTIFY", 200}, {200, "UPDATE", 200},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.answer) + " then " + c.method;
    Peer alice("alice");
    RawPeer raw;
    HeldInvite call(alice, raw);
    auto invite = raw.expect("INVITE");
    ASSERT_TRUE(invite) << name;
    raw.send(rawAnswer(*invite, 100, "Trying", raw));
    ASSERT_TRUE(call.holding.wait(limit())) << name;

    Message answer = rawAnswer(*invite, c.answer, "Answer", raw);
    if (c.answer == 200) answer.setBody(plainSdp(40000), "application/sdp");
    raw.send(answer);
    raw.send(calleeRequest(*invite, raw, "rawtag", c.method, 1));
    auto r = raw.expectFinal(c.method, 1);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status(), c.expected) << name;
    call.released.set(Done{});

    if (c.answer != 200) continue;
    ASSERT_TRUE(call.result.wait(limit())) << name;
    EXPECT_FALSE(call.dialog->ack(limit())) << name;
    EXPECT_TRUE(raw.expect("ACK")) << name;
    EXPECT_EQ(call.dialog->context().done(), std::string(c.method) == "BYE") << name;
  }
}

// Our 180 exists as an early dialog before it can reach the caller, and the caller's ACK confirms the
// answered one on the transport's thread: a request right behind either finds it.
TEST(Burst, CallersRequestRightBehindOurRingingOrItsAckFindsItsDialog) {
  struct Case {
    const char* name;
    const char* method;
    bool offerInInvite;
    int expected;
  } cases[] = {
      {"INFO right behind our 180", "INFO", true, 200},
      {"UPDATE right behind our 180", "UPDATE", true, 200},
      {"re-INVITE right behind the ACK", "INVITE", true, 200},
      {"re-INVITE right behind the ACK with the answer", "INVITE", false, 200},
      {"INFO right behind the ACK", "INFO", true, 200},
  };
  constexpr int kRounds = 20;
  for (const auto& c : cases) {
    const bool ringing = std::string(c.name).find("180") != std::string::npos;
    int got = 0, rounds = 0;
    for (; rounds < kRounds; ++rounds) {
      Peer bob("bob");
      RawPeer raw;
      Promise<Answered> answered;
      Promise<Done> go;
      bob.onInvite([answered, go, ringing](std::shared_ptr<ServerDialog> d) {
        d->respond(180, "Ringing");
        if (ringing) (void)go.wait(limit());
        auto m = d->answer(media::defaultCodecs());
        if (!m) return answered.set(m.error());
        answered.set(Answered{d, *m});
        d->context().wait();
      });
      Message invite = testing::rawInvite(bob, raw, "burst-" + std::to_string(rounds));
      if (c.offerInInvite) invite.setBody(plainSdp(40002), "application/sdp");
      raw.send(invite, bob.port);
      Message opened;
      if (ringing) {
        auto r = raw.next([](const Message& m) { return m.isResponse() && m.status() == 180; });
        ASSERT_TRUE(r) << c.name;
        opened = *r;
        raw.send(testing::inDialogOf(invite, opened, c.method, 2), bob.port);
      } else {
        auto r = raw.expectFinal("INVITE");
        ASSERT_TRUE(r) << c.name;
        opened = *r;
        Message ack = testing::inDialogOf(invite, opened, "ACK", 1);
        if (!c.offerInInvite) ack.setBody(plainSdp(40002), "application/sdp");
        raw.send(ack, bob.port);
        Message next = testing::inDialogOf(invite, opened, c.method, 2);
        if (std::string(c.method) == "INVITE") next.setBody(plainSdp(40002, "sendonly"), "application/sdp");
        raw.send(next, bob.port);
      }
      auto r = raw.expectFinal(c.method, 2);
      ASSERT_TRUE(r) << c.name;
      if (r->status() == c.expected) ++got;
      go.set(Done{});
      if (std::string(c.method) == "INVITE") raw.send(testing::inDialogOf(invite, *r, "ACK", 2), bob.port);
    }
    std::cout << c.name << ": " << got << " of " << rounds << " answered " << c.expected << "\n";
    EXPECT_EQ(got, rounds) << c.name;
  }
}

// We offer in the 200 to an INVITE without an offer; the caller answers in its ACK and at once makes a new
// offer (hold). The answering thread is held between the ACK and applying its answer while the new offer is
// answered: the media takes the two in the order they came, so the hold is what holds.
TEST(Burst, OfferRightBehindTheAckIsAppliedAfterTheAcksAnswer) {
  for (const char* method : {"INVITE", "UPDATE"}) {
    Promise<Done> holding, released;
    DialogOptions o;
    o.beforeAckAnswerApplied = [holding, released] {
      holding.set(Done{});
      (void)released.wait(limit());
    };
    Peer bob("bob", o);
    RawPeer raw;
    Promise<Answered> answered;
    bob.onInvite([answered](std::shared_ptr<ServerDialog> d) {
      auto m = d->answer(media::defaultCodecs());
      if (!m) return answered.set(m.error());
      answered.set(Answered{d, *m});
      d->context().wait();
    });
    Message invite = testing::rawInvite(bob, raw, std::string("ack-then-offer-") + method);
    raw.send(invite, bob.port);
    auto ok = raw.expectFinal("INVITE");
    ASSERT_TRUE(ok && ok->status() == 200) << method;
    Message ack = testing::inDialogOf(invite, *ok, "ACK", 1);
    ack.setBody(plainSdp(40002), "application/sdp");
    raw.send(ack, bob.port);
    ASSERT_TRUE(holding.wait(limit())) << method;

    Message hold = testing::inDialogOf(invite, *ok, method, 2);
    hold.setBody(plainSdp(40004, "sendonly"), "application/sdp");
    raw.send(hold, bob.port);
    auto held = raw.expectFinal(method, 2, 10000ms);
    released.set(Done{});
    ASSERT_TRUE(held) << method;
    EXPECT_EQ(held->status(), 200) << method;
    if (std::string(method) == "INVITE") raw.send(testing::inDialogOf(invite, *held, "ACK", 2), bob.port);

    auto call = answered.wait(limit());
    if (!call) {
      ADD_FAILURE() << method << ": the call failed: " << call.error().text();
      continue;
    }
    auto rtp = std::dynamic_pointer_cast<RtpMedia>(call->media);
    ASSERT_TRUE(rtp && rtp->agreed()) << method;
    EXPECT_EQ(rtp->agreed()->direction, media::Direction::RecvOnly) << method << ": the hold came last";
    EXPECT_EQ(rtp->agreed()->remoteRtpPort, 40004) << method;
    call->dialog->close();
  }
}

}  // namespace
}  // namespace tesk::sip
