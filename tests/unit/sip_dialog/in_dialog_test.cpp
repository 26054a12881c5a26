// Requests inside an established call between two user agents: hold and resume from either side, refused
// re-INVITEs, requests the caller builds, and the far end's view of them.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "peers.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;
using testing::Answered;
using testing::answerCalls;
using testing::Peer;

using testing::limit;

// Yields the direction both sides agreed on. It yields Inactive when the media is not RtpMedia or
// nothing has been agreed yet, so an agreed inactive stream and a missing agreement look the same
// here.
media::Direction direction(const std::shared_ptr<DialogMedia>& m) {
  auto rtp = std::dynamic_pointer_cast<RtpMedia>(m);
  return rtp && rtp->agreed() ? rtp->agreed()->direction : media::Direction::Inactive;
}

// An established call from alice to bob.
struct Call {
  std::shared_ptr<ClientDialog> client;
  std::shared_ptr<DialogMedia> clientMedia;
  Answered server;

  // answerCalls must run before the INVITE goes out, so that bob's handler is in place when it
  // arrives. Each failing step throws, and the test ends there rather than going on without a
  // call.
  Call(Peer& alice, Peer& bob) {
    auto answered = answerCalls(bob);
    client = *alice.layer->newClientDialog(bob.uri());
    auto m = client->invite(limit(), {});
    if (!m) throw std::runtime_error(m.error().text());
    clientMedia = *m;
    if (auto err = client->ack(limit())) throw std::runtime_error(err.text());
    // Waits for bob's answer only after alice's ACK, so both dialogs exist and are confirmed when
    // the constructor returns.
    server = *answered.wait(limit());
  }
};

TEST(InDialog, HoldAndResumeFromEitherSide) {
  struct Case {
    const char* side;
    bool callerHolds;
  } cases[] = {{"caller", true}, {"callee", false}};
  for (const auto& c : cases) {
    Peer alice("alice"), bob("bob");
    Call call(alice, bob);
    // The cast gives both branches of the conditional the same type, Dialog&.
    Dialog& holder = c.callerHolds ? static_cast<Dialog&>(*call.client) : *call.server.dialog;
    auto holderMedia = c.callerHolds ? call.clientMedia : call.server.media;
    auto heldMedia = c.callerHolds ? call.server.media : call.clientMedia;

    // hold returns an Error that is false on success, so ASSERT_FALSE demands that the hold
    // worked.
    ASSERT_FALSE(holder.hold(limit())) << c.side;
    EXPECT_EQ(direction(holderMedia), media::Direction::SendOnly) << c.side;
    // A sendonly offer from the holder is answered recvonly by the held side.
    EXPECT_EQ(direction(heldMedia), media::Direction::RecvOnly) << c.side;
    ASSERT_FALSE(holder.resume(limit())) << c.side;
    EXPECT_EQ(direction(holderMedia), media::Direction::SendRecv) << c.side;
    EXPECT_EQ(direction(heldMedia), media::Direction::SendRecv) << c.side;
    // Neither hold nor resume ends the call; only the bye below does.
    EXPECT_FALSE(call.client->context().done());
    EXPECT_FALSE(call.server.dialog->context().done());
    EXPECT_FALSE(holder.bye(limit()));
  }
}

// This dialog was never invited, so it has no media to change and the hold fails at once with this
// text.
TEST(InDialog, HoldWithoutMediaIsAnError) {
  Peer alice("alice"), bob("bob");
  auto dialog = *alice.layer->newClientDialog(bob.uri());
  auto err = dialog->hold(limit());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "dialog media is not initialized");
  EXPECT_EQ(dialog->resume(limit()).text(), "dialog media is not initialized");
}

// Refuses every re-INVITE with 488 and counts the INFO requests it lets through.
struct Refuser {
  std::atomic<int> infos{0};
  Promise<Message> info;

  // Wraps the next handler. A non-empty To tag marks an INVITE inside a dialog, so the first
  // INVITE passes and only re-INVITEs are refused. A refused request never reaches next. INFO
  // requests are counted, recorded and still passed on so the dialog can answer them.
  UserAgent::RequestFilter filter() {
    return [this](UserAgent::RequestHandler next) -> UserAgent::RequestHandler {
      return [this, next](std::shared_ptr<ServerTransaction> tx) {
        const Message& req = tx->request();
        if (req.method() == "INVITE" && !req.to()->tag().empty()) return tx->respond(488, "Not Acceptable Here");
        if (req.method() == "INFO") {
          ++infos;
          info.set(req);
        }
        next(tx);
      };
    };
  }
};

TEST(InDialog, RefusedHoldKeepsTheCallAsItWas) {
  Refuser refuser;
  Peer alice("alice"), bob("bob", {}, refuser.filter());
  Call call(alice, bob);
  // The refusal comes back as an error that names its status, and the agreed media stays SendRecv.
  auto err = call.client->hold(limit());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("488"), std::string::npos) << err.text();
  EXPECT_EQ(direction(call.clientMedia), media::Direction::SendRecv);
  EXPECT_FALSE(call.client->context().done());
  // The refused offer is forgotten: the next one is made afresh and the call can still end normally.
  EXPECT_TRUE(call.client->hold(limit()));
  EXPECT_FALSE(call.client->bye(limit()));
}

TEST(InDialog, CallerBuiltRequestGoesInsideTheDialog) {
  Refuser refuser;
  Peer alice("alice"), bob("bob", {}, refuser.filter());
  Call call(alice, bob);
  // The remote Contact is the target of the INFO. send adds the dialog's tags, which the checks
  // below read back on the callee's side.
  auto target = call.client->remoteContact();
  ASSERT_TRUE(target);
  Message info = Message::request("INFO", *target);
  info.setBody("Signal=5\r\nDuration=160\r\n", "application/dtmf-relay");
  auto r = call.client->send(limit(), info);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), 200);
  auto seen = refuser.info.wait(limit());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->body(), "Signal=5\r\nDuration=160\r\n");
  EXPECT_EQ(seen->header("Content-Type").value_or(""), "application/dtmf-relay");
  // The callee's local tag travels in To and the caller's in From.
  EXPECT_EQ(seen->to()->tag(), call.server.dialog->localTag());
  EXPECT_EQ(seen->from()->tag(), call.client->localTag());

  // The callee's dialog sends too, and the caller's side answers the requests it serves.
  struct Case {
    const char* method;
    int status;
  } cases[] = {{"INFO", 200}, {"OPTIONS", 200}, {"REFER", 603}, {"MESSAGE", 405}, {"FOO", 501}};
  for (const auto& c : cases) {
    auto back = call.server.dialog->send(limit(), Message::request(c.method, *call.server.dialog->remoteContact()));
    ASSERT_TRUE(back) << c.method << ": " << back.error().text();
    EXPECT_EQ(back->status(), c.status) << c.method;
  }
  EXPECT_FALSE(call.client->context().done());
  EXPECT_FALSE(call.server.dialog->bye(limit()));
  // The callee's BYE must end the caller's dialog within 2 s.
  EXPECT_TRUE(call.client->context().waitFor(2s));
  // Nothing goes inside a dialog that has ended.
  EXPECT_FALSE(call.server.dialog->send(limit(), Message::request("INFO", *target)));
}

}  // namespace
}  // namespace tesk::sip
