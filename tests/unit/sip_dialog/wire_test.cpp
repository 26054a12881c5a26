// The layer against a scripted far end that is a bare UDP socket: what goes on the wire in the cases a
// well-behaved user agent never produces (crossing answers, lost ACKs, plain answers to SDES offers, ...).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "peers.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;
using testing::Answered;
using testing::Peer;
using testing::plainSdp;
using testing::rawAnswer;
using testing::IncomingCall;
using testing::RawPeer;

using testing::limit;

// An INVITE of alice's to the raw peer, running on a thread of its own.
struct PendingInvite {
  std::shared_ptr<ClientDialog> dialog;
  Context ctx = Context::background().withCancel();
  Promise<std::shared_ptr<DialogMedia>> result;
  std::thread thread;

  PendingInvite(Peer& alice, RawPeer& raw) {
    dialog = *alice.layer->newClientDialog(Uri::sip("raw", "127.0.0.1", raw.port()));
    thread = std::thread([this] { result.set(dialog->invite(ctx, {})); });
  }
  ~PendingInvite() {
    ctx.cancel();
    thread.join();
  }
};

TEST(Wire, AnswerCrossingTheCancelIsAcknowledgedAndEnded) {
  Peer alice("alice");
  RawPeer raw;
  PendingInvite call(alice, raw);
  auto invite = raw.expect("INVITE");
  ASSERT_TRUE(invite);
  raw.send(rawAnswer(*invite, 180, "Ringing", raw));
  call.ctx.cancel();
  auto cancel = raw.expect("CANCEL");
  ASSERT_TRUE(cancel) << "the hang-up cancels the INVITE on the wire";
  raw.send(rawAnswer(*cancel, 200, "OK", raw));
  Message ok = rawAnswer(*invite, 200, "OK", raw);
  ok.setBody(plainSdp(40000), "application/sdp");
  raw.send(ok);

  auto r = call.result.wait(limit());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  auto ack = raw.expect("ACK");
  ASSERT_TRUE(ack) << "the crossing 200 is acknowledged";
  EXPECT_EQ(ack->cseq()->number, invite->cseq()->number);
  EXPECT_EQ(ack->to()->tag(), "rawtag");
  auto bye = raw.expect("BYE");
  ASSERT_TRUE(bye) << "and the call it opened is ended";
  EXPECT_EQ(bye->to()->tag(), "rawtag");
  EXPECT_EQ(bye->callId(), invite->callId());
  raw.send(rawAnswer(*bye, 200, "OK", raw));
}

// A hang-up while it rings, and the callee's 200 comes 0 to 100 ms after our CANCEL (or, with nothing to
// cancel yet, after the hang-up); the call's teardown has let the dialog go by then. Every 200, repeated or
// of another branch, is acknowledged, and each dialog they opened is ended with one BYE.
TEST(Wire, AnswerAfterTheHangUpIsAcknowledgedAndEndedOnceTheCallLetItsDialogGo) {
  struct Case {
    int provisional;  // 0: none, so no CANCEL goes out
    std::chrono::milliseconds after;
  } cases[] = {{180, 0ms}, {180, 50ms}, {180, 100ms}, {100, 0ms}, {100, 100ms}, {0, 0ms}, {0, 100ms}};
  for (const auto& c : cases) {
    const std::string name = "provisional " + std::to_string(c.provisional) + ", 200 after " +
                             std::to_string(c.after.count()) + " ms";
    Peer alice("alice", {}, {}, media::defaultCodecs(), TimerSettings{});  // a 2xx can come for 32 s
    RawPeer raw;
    PendingInvite call(alice, raw);
    auto invite = raw.expect("INVITE");
    ASSERT_TRUE(invite) << name;
    if (c.provisional) raw.send(rawAnswer(*invite, c.provisional, "Ringing", raw));
    call.ctx.cancel();
    ASSERT_FALSE(call.result.wait(limit())) << name;
    if (c.provisional) {
      auto cancel = raw.expect("CANCEL");
      ASSERT_TRUE(cancel) << name;
      raw.send(rawAnswer(*cancel, 200, "OK", raw));
    }
    // What the call's teardown does with its dialog.
    call.dialog->close();
    call.dialog.reset();
    std::this_thread::sleep_for(c.after);

    Message ok = rawAnswer(*invite, 200, "OK", raw);
    ok.setBody(plainSdp(40000), "application/sdp");
    Message forked = rawAnswer(*invite, 200, "OK", raw, "otherbranch");
    forked.setBody(plainSdp(40000), "application/sdp");
    int acks = 0;
    std::set<std::string> ended;  // the To tags of the dialogs that got a BYE
    auto serve = [&](std::chrono::milliseconds wait) {
      auto m = raw.next([](const Message& m) { return m.isRequest(); }, wait);
      if (!m) return false;
      if (m->method() == "ACK") ++acks;
      if (m->method() == "BYE") {
        ended.insert(m->to()->tag());
        raw.send(rawAnswer(*m, 200, "OK", raw));
      }
      return true;
    };
    auto serveUntil = [&](const std::function<bool()>& due) {
      for (auto end = std::chrono::steady_clock::now() + 5s; !due() && std::chrono::steady_clock::now() < end;) {
        serve(100ms);
      }
    };
    raw.send(ok, alice.port);
    serveUntil([&] { return acks >= 1 && ended.size() >= 1; });
    raw.send(ok, alice.port);  // our ACK "got lost"
    serveUntil([&] { return acks >= 2; });
    raw.send(forked, alice.port);
    serveUntil([&] { return acks >= 3 && ended.size() >= 2; });
    while (serve(300ms)) {
    }
    EXPECT_EQ(acks, 3) << name << ": every 200 is acknowledged";
    EXPECT_EQ(ended, (std::set<std::string>{"rawtag", "otherbranch"})) << name << ": each dialog is ended";
  }
}

TEST(Wire, RepeatedAnswerIsAcknowledgedAgain) {
  Peer alice("alice");
  RawPeer raw;
  PendingInvite call(alice, raw);
  auto invite = raw.expect("INVITE");
  ASSERT_TRUE(invite);
  Message ok = rawAnswer(*invite, 200, "OK", raw);
  ok.setBody(plainSdp(40000), "application/sdp");
  raw.send(ok);
  ASSERT_TRUE(call.result.wait(limit()));
  ASSERT_FALSE(call.dialog->ack(limit()));
  ASSERT_TRUE(raw.expect("ACK"));
  raw.send(ok);  // our ACK "got lost"
  auto again = raw.expect("ACK");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cseq()->number, invite->cseq()->number);
}

TEST(Wire, PlainAnswerToAnSdesOfferIsRefused) {
  DialogOptions sdes;
  sdes.sdesSrtp = true;
  Peer alice("alice", sdes);
  RawPeer raw;
  PendingInvite call(alice, raw);
  auto invite = raw.expect("INVITE");
  ASSERT_TRUE(invite);
  EXPECT_NE(invite->body().find("RTP/SAVP"), std::string::npos);
  EXPECT_NE(invite->body().find("a=crypto:"), std::string::npos);
  Message ok = rawAnswer(*invite, 200, "OK", raw);
  ok.setBody(plainSdp(40000), "application/sdp");
  raw.send(ok);
  ASSERT_TRUE(raw.expect("ACK"));
  auto bye = raw.expect("BYE");
  ASSERT_TRUE(bye);
  raw.send(rawAnswer(*bye, 200, "OK", raw));
  auto r = call.result.wait(limit());
  ASSERT_FALSE(r) << "never a call reported secure over plain RTP";
  EXPECT_NE(r.error().text().find("488"), std::string::npos) << r.error().text();
}

TEST(Wire, TimeLimitWithoutAnyAnswerSendsNoCancelButRingingDoes) {
  // RFC 3261 9.1: a CANCEL only follows a provisional answer.
  struct Case {
    bool ringing;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    Peer alice("alice");
    RawPeer raw;
    auto dialog = *alice.layer->newClientDialog(Uri::sip("raw", "127.0.0.1", raw.port()));
    std::thread ringer([&] {
      auto invite = raw.expect("INVITE");
      if (invite && c.ringing) raw.send(rawAnswer(*invite, 180, "Ringing", raw));
    });
    // Ringing: time enough for it to come in first, however busy the machine. Without: before the
    // transaction's own limit.
    auto r = dialog->invite(Context::background().withTimeout(c.ringing ? 2000ms : 300ms), {});
    ringer.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("deadline"), std::string::npos) << r.error().text();
    EXPECT_EQ(raw.expect("CANCEL", c.ringing ? 10000ms : 500ms).has_value(), c.ringing);
  }
}

std::uint64_t sdpVersion(const std::string& sdp) {
  std::smatch m;
  std::regex_search(sdp, m, std::regex("o=\\S+ \\S+ (\\d+)"));
  return m.empty() ? 0 : std::stoull(m[1].str());
}

TEST(Wire, FarEndHoldIsMirroredWithRisingVersions) {
  Peer bob("bob");
  RawPeer raw;
  IncomingCall call(bob, raw, plainSdp(40000));
  ASSERT_EQ(call.ok.status(), 200);
  raw.send(call.ack(), bob.port);
  auto far = call.answered.wait(limit());
  ASSERT_TRUE(far);

  struct Case {
    const char* method;
    const char* offered;
    const char* answered;
  } cases[] = {{"INVITE", "sendonly", "a=recvonly"}, {"INVITE", "sendrecv", "a=sendrecv"},
               {"UPDATE", "inactive", "a=inactive"}, {"UPDATE", "sendrecv", "a=sendrecv"}};
  std::uint64_t version = sdpVersion(call.ok.body());
  int seq = 2;
  for (const auto& c : cases) {
    Message m = call.inDialog(c.method, seq, "");
    m.appendHeader("Contact", "<sip:raw@" + raw.hostPort() + ">");
    m.setBody(plainSdp(40000, c.offered), "application/sdp");
    raw.send(m, bob.port);
    auto r = raw.expectFinal(c.method, seq);
    ASSERT_TRUE(r) << c.method << " " << c.offered;
    EXPECT_EQ(r->status(), 200);
    EXPECT_NE(r->body().find(c.answered), std::string::npos) << r->body();
    EXPECT_GT(sdpVersion(r->body()), version) << c.method << " " << c.offered;
    version = sdpVersion(r->body());
    if (std::string(c.method) == "INVITE") raw.send(call.inDialog("ACK", seq, ""), bob.port);
    ++seq;
  }
  // An older CSeq than the last one is out of order.
  raw.send(call.inDialog("INFO", 1, "old"), bob.port);
  auto old = raw.expectFinal("INFO", 1);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status(), 500);
  EXPECT_FALSE(far->dialog->context().done());

  raw.send(call.inDialog("BYE", seq, ""), bob.port);
  auto byeOk = raw.expectFinal("BYE", seq);
  ASSERT_TRUE(byeOk);
  EXPECT_EQ(byeOk->status(), 200);
  EXPECT_TRUE(far->dialog->context().waitFor(2s));
}

TEST(Wire, OfferlessInviteGetsAnOfferAndTakesTheAnswerFromTheAck) {
  Peer bob("bob");
  RawPeer raw;
  IncomingCall call(bob, raw, "");
  ASSERT_EQ(call.ok.status(), 200);
  EXPECT_NE(call.ok.body().find("m=audio"), std::string::npos);
  Message ack = call.ack();
  ack.setBody(plainSdp(40002), "application/sdp");
  raw.send(ack, bob.port);
  auto far = call.answered.wait(limit());
  ASSERT_TRUE(far) << far.error().text();
  EXPECT_TRUE(far->media->negotiated());
}

TEST(Wire, AnswerThroughProxiesCarriesTheirRecordRoutesBack) {
  Peer bob("bob");
  RawPeer raw;
  const std::vector<std::string> routes = {"<sip:10.0.0.1:8443;transport=ws;lr>", "<sip:10.0.0.2;lr;r2=on>"};
  IncomingCall call(bob, raw, plainSdp(40000), routes);
  ASSERT_EQ(call.ok.status(), 200);
  auto back = call.ok.headers().values("Record-Route");
  EXPECT_EQ(std::vector<std::string>(back.begin(), back.end()), routes)
      << "the caller's ACK and BYE must go through the same proxies";
  raw.send(call.ack(), bob.port);
  EXPECT_TRUE(call.answered.wait(limit()));
}

TEST(Wire, AnswerWithoutAckIsEndedWithBye) {
  Peer bob("bob");
  RawPeer raw;
  IncomingCall call(bob, raw, plainSdp(40000));
  ASSERT_EQ(call.ok.status(), 200);
  auto far = call.answered.wait(limit());
  ASSERT_TRUE(far);
  auto bye = raw.expect("BYE", 5000ms);
  ASSERT_TRUE(bye) << "64*T1 without an ACK";
  EXPECT_EQ(bye->callId(), "raw-call-1");
  raw.send(rawAnswer(*bye, 200, "OK", raw));
  EXPECT_TRUE(far->dialog->context().waitFor(2s));
}

// bob's re-INVITE towards the raw peer that called him, on a thread of its own; the raw peer answers by hand.
struct PendingHold {
  Promise<bool> held;  // whether the hold succeeded
  std::thread thread;

  PendingHold(Dialog& d, std::chrono::milliseconds limit) {
    thread = std::thread([this, &d, limit] { held.set(!d.hold(Context::background().withTimeout(limit))); });
  }
  ~PendingHold() { thread.join(); }
};

TEST(Wire, EveryAnswerToAReinviteIsAcknowledgedAndAnOfferCrossingItIsRefused) {
  Peer bob("bob");
  RawPeer raw;
  IncomingCall call(bob, raw, plainSdp(40000));
  raw.send(call.ack(), bob.port);
  auto far = call.answered.wait(limit());
  ASSERT_TRUE(far);
  PendingHold hold(*far->dialog, 5000ms);
  auto reinvite = raw.expect("INVITE");
  ASSERT_TRUE(reinvite);

  // RFC 3311 5.2: an offer of ours awaits its answer, so the far end's UPDATE offer is refused.
  Message update = call.inDialog("UPDATE", 2, "");
  update.appendHeader("Contact", "<sip:raw@" + raw.hostPort() + ">");
  update.setBody(plainSdp(40000, "sendonly"), "application/sdp");
  raw.send(update, bob.port);
  auto glare = raw.expectFinal("UPDATE", 2);
  ASSERT_TRUE(glare);
  EXPECT_EQ(glare->status(), 491);

  Message ok = rawAnswer(*reinvite, 200, "OK", raw);
  ok.setBody(plainSdp(40000, "recvonly"), "application/sdp");
  raw.send(ok);
  ASSERT_TRUE(raw.expect("ACK"));
  auto held = hold.held.wait(limit());
  EXPECT_TRUE(held && *held);
  // Our ACK "got lost" twice: each repeated 200 is acknowledged again (RFC 3261 13.2.2.4).
  for (int i = 0; i < 2; ++i) {
    raw.send(ok);
    auto again = raw.expect("ACK");
    ASSERT_TRUE(again) << "repeat " << i;
    EXPECT_EQ(again->cseq()->number, reinvite->cseq()->number);
  }
  EXPECT_FALSE(far->dialog->context().done());
}

TEST(Wire, AnswerToAReinviteGivenUpOnIsAcknowledgedAndTheMediaAgreedAgain) {
  struct Case {
    const char* name;
    bool trying;  // a provisional answer came, so the time limit sends a CANCEL
  } cases[] = {{"no answer in time", false}, {"cancelled", true}};
  for (const auto& c : cases) {
    Peer bob("bob");
    RawPeer raw;
    IncomingCall call(bob, raw, plainSdp(40000));
    raw.send(call.ack(), bob.port);
    auto far = call.answered.wait(limit());
    ASSERT_TRUE(far);
    auto rtp = std::dynamic_pointer_cast<RtpMedia>(far->media);
    ASSERT_TRUE(rtp);

    std::optional<Message> reinvite;
    {
      PendingHold hold(*far->dialog, 300ms);
      reinvite = raw.expect("INVITE");
      ASSERT_TRUE(reinvite) << c.name;
      if (c.trying) raw.send(rawAnswer(*reinvite, 100, "Trying", raw));
      auto held = hold.held.wait(limit());
      ASSERT_TRUE(held);
      EXPECT_FALSE(*held) << c.name << ": the hold gave up";
    }
    EXPECT_EQ(rtp->agreed()->direction, media::Direction::SendRecv) << c.name;
    if (c.trying) {
      auto cancel = raw.expect("CANCEL");
      ASSERT_TRUE(cancel) << c.name;
      raw.send(rawAnswer(*cancel, 200, "OK", raw));
    }
    // The far end took the hold all the same.
    Message late = rawAnswer(*reinvite, 200, "OK", raw);
    late.setBody(plainSdp(40000, "recvonly"), "application/sdp");
    raw.send(late);
    auto ack = raw.next([&](const Message& m) { return m.isRequest() && m.method() == "ACK"; });
    ASSERT_TRUE(ack) << c.name << ": the late 200 is acknowledged";
    EXPECT_EQ(ack->cseq()->number, reinvite->cseq()->number);
    // What the far end now believes (held) is put right with a new offer of what bob still holds.
    auto reoffer = raw.next([&](const Message& m) {
      return m.isRequest() && m.method() == "INVITE" && m.cseq()->number > reinvite->cseq()->number;
    });
    ASSERT_TRUE(reoffer) << c.name;
    EXPECT_NE(reoffer->body().find("a=sendrecv"), std::string::npos) << reoffer->body();
    Message ok = rawAnswer(*reoffer, 200, "OK", raw);
    ok.setBody(plainSdp(40002, "sendrecv"), "application/sdp");
    raw.send(ok);
    auto ack2 = raw.next([&](const Message& m) {
      return m.isRequest() && m.method() == "ACK" && m.cseq()->number == reoffer->cseq()->number;
    });
    EXPECT_TRUE(ack2) << c.name;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (rtp->agreed()->remoteRtpPort != 40002 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(rtp->agreed()->remoteRtpPort, 40002) << c.name << ": the new answer is taken";
    EXPECT_EQ(rtp->agreed()->direction, media::Direction::SendRecv) << c.name;
    EXPECT_FALSE(far->dialog->context().done()) << c.name;
  }
}

TEST(Wire, RepeatedAnswerOfACallGivenUpOnIsAcknowledgedAndEndedOnce) {
  Peer alice("alice");
  RawPeer raw;
  PendingInvite call(alice, raw);
  auto invite = raw.expect("INVITE");
  ASSERT_TRUE(invite);
  raw.send(rawAnswer(*invite, 180, "Ringing", raw));
  call.ctx.cancel();
  auto cancel = raw.expect("CANCEL");
  ASSERT_TRUE(cancel);
  raw.send(rawAnswer(*cancel, 200, "OK", raw));
  ASSERT_FALSE(call.result.wait(limit()));
  Message ok = rawAnswer(*invite, 200, "OK", raw);
  ok.setBody(plainSdp(40000), "application/sdp");
  int acks = 0;
  std::set<std::string> byes;  // by branch: a BYE repeated by its transaction counts once
  auto serve = [&](std::chrono::milliseconds wait) {
    auto m = raw.next([](const Message& m) { return m.isRequest(); }, wait);
    if (!m) return false;
    if (m->method() == "ACK") ++acks;
    if (m->method() == "BYE") {
      byes.insert(m->branch());
      raw.send(rawAnswer(*m, 200, "OK", raw));
    }
    return true;
  };
  // Waits up to 5 s for what is due (a busy machine may take its time), then 500 ms for anything more.
  auto serveUntil = [&](const std::function<bool()>& due) {
    for (auto end = std::chrono::steady_clock::now() + 5s; !due() && std::chrono::steady_clock::now() < end;) {
      serve(100ms);
    }
  };
  for (int i = 0; i < 3; ++i) {
    raw.send(ok, alice.port);
    serveUntil([&] { return acks > i; });
  }
  serveUntil([&] { return !byes.empty(); });
  while (serve(500ms)) {
  }
  EXPECT_EQ(acks, 3) << "every 200 is acknowledged";
  EXPECT_EQ(byes.size(), 1u) << "and the call they opened is ended once";
}

TEST(Wire, ByeOfAnAnsweredCallWaitsForTheAck) {
  // RFC 3261 15: sent before the ACK, the BYE could overtake the 200 it ends.
  Peer bob("bob");
  RawPeer raw;
  IncomingCall call(bob, raw, plainSdp(40000));
  ASSERT_EQ(call.ok.status(), 200);
  auto far = call.answered.wait(limit());
  ASSERT_TRUE(far);
  Promise<bool> ended;
  std::thread hangup([&] { ended.set(!far->dialog->bye(limit())); });
  EXPECT_FALSE(raw.expect("BYE", 300ms)) << "no BYE before the ACK";
  raw.send(call.ack(), bob.port);
  auto bye = raw.expect("BYE");
  ASSERT_TRUE(bye);
  raw.send(rawAnswer(*bye, 200, "OK", raw));
  hangup.join();
  auto e = ended.wait(limit());
  EXPECT_TRUE(e && *e);
}

TEST(Wire, RequestsOutsideAnyDialogGetTheFittingRefusal) {
  Peer bob("bob");
  RawPeer raw;
  struct Case {
    const char* method;
    const char* toTag;
    int status;
  } cases[] = {{"OPTIONS", "", 200},     {"BYE", "", 481},     {"INFO", "x", 481}, {"INVITE", "gone", 481},
               {"MESSAGE", "", 405},     {"SUBSCRIBE", "", 405}, {"FOO", "", 501}, {"NOTIFY", "", 481}};
  int n = 0;
  for (const auto& c : cases) {
    Message m = Message::request(c.method, bob.uri());
    m.appendHeader("Via", "SIP/2.0/UDP " + raw.hostPort() + ";branch=z9hG4bKout" + std::to_string(++n));
    m.appendHeader("From", "<sip:raw@127.0.0.1>;tag=f");
    m.appendHeader("To", std::string("<sip:bob@127.0.0.1>") + (*c.toTag ? std::string(";tag=") + c.toTag : ""));
    m.appendHeader("Call-ID", "out-" + std::to_string(n));
    m.appendHeader("CSeq", std::string("1 ") + c.method);
    m.appendHeader("Max-Forwards", "70");
    raw.send(m, bob.port);
    auto r = raw.expectFinal(c.method);
    ASSERT_TRUE(r) << c.method;
    EXPECT_EQ(r->status(), c.status) << c.method;
    if (c.status == 405) {
      EXPECT_NE(r->header("Allow").value_or("").find("INVITE"), std::string::npos);
    }
  }
}


// RFC 3261 8.2.2.3: an extension we lack is refused 420 naming it, before anything rings; the same request
// without it goes through as usual. Inside a call too, but for the BYE, which ends the call whatever it
// requires (its sender considers the session over, RFC 3261 15.1.1).
TEST(Wire, RequiredExtensionsWeLackAreRefusedBeforeAnythingRings) {
  Peer bob("bob");
  RawPeer raw;
  std::atomic<int> rung{0};
  Promise<Answered> answered;
  bob.onInvite([&rung, answered](std::shared_ptr<ServerDialog> d) {
    ++rung;
    d->respond(180, "Ringing");
    auto m = d->answer(media::defaultCodecs());
    answered.set(m ? Result<Answered>(Answered{d, *m}) : Result<Answered>(m.error()));
    d->context().wait();
  });
  Message invite = rawInvite(bob, raw, "require-1", "z9hG4bKreq1");
  invite.appendHeader("Require", "precondition, 100rel");
  invite.appendHeader("Require", "100rel");
  invite.setBody(plainSdp(40000), "application/sdp");
  raw.send(invite, bob.port);
  auto refused = raw.next([](const Message& m) { return m.isResponse() && m.status() > 100; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 420) << "no ringing first";
  EXPECT_EQ(refused->header("Unsupported").value_or(""), "precondition, 100rel");
  EXPECT_EQ(rung, 0);

  // The carrier's retry without Require: same Call-ID, next CSeq.
  Message retry = invite;
  retry.removeHeader("Require");
  retry.setHeader("Via", "SIP/2.0/UDP " + raw.hostPort() + ";branch=z9hG4bKreq2;rport");
  retry.setHeader("CSeq", "2 INVITE");
  raw.send(retry, bob.port);
  // The first INVITE's 420 may come again meanwhile (the raw peer sends it no ACK): only the retry's answer counts.
  auto ringing = raw.next([](const Message& m) {
    return m.isResponse() && m.status() > 100 && m.cseq() && m.cseq()->number == 2;
  });
  ASSERT_TRUE(ringing);
  EXPECT_EQ(ringing->status(), 180);
  EXPECT_EQ(rung, 1);
  auto ok = raw.expectFinal("INVITE", 2);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status(), 200);

  // Inside the call: each request that requires an extension is refused, the call goes on; the BYE ends it.
  int seq = 3;
  auto far = answered.wait(limit());
  ASSERT_TRUE(far);
  for (const char* method : {"INFO", "INVITE", "UPDATE", "BYE"}) {
    const bool bye = std::string(method) == "BYE";
    Message m = Message::request(method, ok->contact()->uri);
    m.appendHeader("Via", "SIP/2.0/UDP " + raw.hostPort() + ";branch=z9hG4bKin" + std::to_string(seq) + ";rport");
    m.appendHeader("From", "<sip:raw@127.0.0.1>;tag=rawfrom");
    m.appendHeader("To", *ok->header("To"));
    m.appendHeader("Call-ID", "require-1");
    m.appendHeader("CSeq", std::to_string(seq) + " " + method);
    m.appendHeader("Max-Forwards", "70");
    m.appendHeader("Require", "timer");
    raw.send(m, bob.port);
    auto r = raw.expectFinal(method, seq);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status(), bye ? 200 : 420) << method;
    EXPECT_EQ(r->header("Unsupported").value_or(""), bye ? "" : "timer") << method;
    EXPECT_EQ(far->dialog->context().waitFor(bye ? 5s : 0s), bye) << method;
    ++seq;
  }
}

// RFC 3261 14.1: our hold and the far end's re-INVITE cross and each side answers the other 491. The far
// end's retry is taken meanwhile, and ours goes again after a random wait on the layer's clock: 2.1 to 4 s
// on the side that made the Call-ID, up to 2 s on the other; the hold then succeeds.
TEST(Wire, ReinviteThatCrossedTheFarEndsIsSentAgainAfterItsWait) {
  struct Case {
    const char* side;
    bool weCalled;
    std::chrono::milliseconds notBefore, by;
  } cases[] = {{"caller", true, 2100ms, 4000ms}, {"callee", false, 0ms, 2000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    ManualClock clock;
    DialogOptions options;
    options.clock = &clock;
    Peer us("us", options);
    RawPeer raw;
    std::shared_ptr<Dialog> dialog;
    std::optional<IncomingCall> incoming;
    std::optional<PendingInvite> outgoing;
    Message farInvite;  // the raw peer's side of the dialog, for its own requests
    if (c.weCalled) {
      outgoing.emplace(us, raw);
      auto invite = raw.expect("INVITE");
      ASSERT_TRUE(invite);
      Message ok = rawAnswer(*invite, 200, "OK", raw);
      ok.setBody(plainSdp(40000), "application/sdp");
      raw.send(ok);
      ASSERT_TRUE(outgoing->result.wait(limit()));
      ASSERT_FALSE(outgoing->dialog->ack(limit()));
      ASSERT_TRUE(raw.expect("ACK"));
      dialog = outgoing->dialog;
    } else {
      incoming.emplace(us, raw, plainSdp(40000));
      raw.send(incoming->ack(), us.port);
      auto far = incoming->answered.wait(limit());
      ASSERT_TRUE(far);
      dialog = far->dialog;
    }
    // A request of the raw peer inside the dialog; an ACK shares its INVITE's branch.
    int farSeq = 10;
    auto farRequest = [&](const std::string& method) {
      Message m = Message::request(method, us.uri("us"));
      m.appendHeader("Via", "SIP/2.0/UDP " + raw.hostPort() + ";branch=z9hG4bKfar" + std::to_string(farSeq));
      m.appendHeader("From", "<sip:raw@127.0.0.1>;tag=" + dialog->remoteTag());
      m.appendHeader("To", "<sip:us@127.0.0.1>;tag=" + dialog->localTag());
      m.appendHeader("Call-ID", dialog->callId());
      m.appendHeader("CSeq", std::to_string(farSeq) + " " + method);
      m.appendHeader("Contact", "<sip:raw@" + raw.hostPort() + ">");
      m.appendHeader("Max-Forwards", "70");
      if (method == "INVITE") m.setBody(plainSdp(40000), "application/sdp");
      return m;
    };

    PendingHold hold(*dialog, 10000ms);
    auto ours = raw.expect("INVITE");
    ASSERT_TRUE(ours);
    raw.send(farRequest("INVITE"), us.port);
    auto crossed = raw.expectFinal("INVITE", farSeq);
    ASSERT_TRUE(crossed);
    EXPECT_EQ(crossed->status(), 491);
    raw.send(farRequest("ACK"), us.port);
    raw.send(rawAnswer(*ours, 491, "Request Pending", raw));
    ASSERT_TRUE(raw.expect("ACK")) << "the 491 is acknowledged";
    clock.awaitWaiters(1);
    EXPECT_EQ(dialog->resume(limit()).text(), "a re-INVITE is already in progress") << "one of ours at a time";

    // The far end's own retry is answered while ours waits.
    ++farSeq;
    raw.send(farRequest("INVITE"), us.port);
    auto taken = raw.expectFinal("INVITE", farSeq);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status(), 200);
    raw.send(farRequest("ACK"), us.port);

    if (c.notBefore > 0ms) {
      clock.advance(c.notBefore - 10ms);
      EXPECT_FALSE(raw.expect("INVITE", 300ms)) << "not before " << c.notBefore.count() << " ms";
    }
    clock.advance(c.by - (c.notBefore > 0ms ? c.notBefore - 10ms : 0ms));
    auto again = raw.expect("INVITE");
    ASSERT_TRUE(again) << "sent again within " << c.by.count() << " ms";
    EXPECT_GT(again->cseq()->number, ours->cseq()->number);
    EXPECT_NE(again->body().find("a=sendonly"), std::string::npos);
    Message ok = rawAnswer(*again, 200, "OK", raw);
    ok.setBody(plainSdp(40000, "recvonly"), "application/sdp");
    raw.send(ok);
    ASSERT_TRUE(raw.expect("ACK"));
    auto held = hold.held.wait(limit());
    ASSERT_TRUE(held);
    EXPECT_TRUE(*held) << "the user sees the hold succeed";
  }
}

// A far end that answers every re-INVITE with 491 did answer: when the hold's time runs out during the wait
// before the next try, the hold fails with that refusal, not as a request nobody answered.
TEST(Wire, AHoldGivenUpAfter491sFailsWithTheRefusal) {
  ManualClock clock;  // never advanced: the wait before the next try outlasts the hold's time
  DialogOptions options;
  options.clock = &clock;
  Peer us("us", options);
  RawPeer raw;
  IncomingCall incoming(us, raw, plainSdp(40000));
  raw.send(incoming.ack(), us.port);
  auto far = incoming.answered.wait(limit());
  ASSERT_TRUE(far);
  std::promise<Error> held;
  // Time enough for the 491 to come in, however busy the machine; the next try's wait outlasts it.
  std::thread holding([&] { held.set_value(far->dialog->hold(Context::background().withTimeout(2s))); });
  auto ours = raw.expect("INVITE");
  ASSERT_TRUE(ours);
  raw.send(rawAnswer(*ours, 491, "Request Pending", raw));
  ASSERT_TRUE(raw.expect("ACK"));
  Error err = held.get_future().get();
  holding.join();
  EXPECT_EQ(err.sipStatus(), 491) << err.text();
  EXPECT_EQ(err.text(), "re-INVITE: 491 Request Pending");
}

}  // namespace
}  // namespace tesk::sip
