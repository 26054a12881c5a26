// Calls between two user agents over loopback: set-up, refusals, digest, cancellation, audio, hang-up.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <vector>

#include "media/codec.hpp"
#include "peers.hpp"
#include "sip/digest.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;
using testing::Answered;
using testing::answerCalls;
using testing::Peer;

using testing::limit;

// 160 bytes of one value, so a received frame shows which carry call sent it.
std::vector<std::uint8_t> frame(std::uint8_t fill) { return std::vector<std::uint8_t>(160, fill); }

// Sends frames until one arrives at the reader (the first may go before the far end's address is known).
std::vector<std::uint8_t> carry(DialogMedia& from, DialogMedia& to, std::uint8_t fill) {
  auto writer = from.audioWriter();
  auto reader = to.audioReader();
  EXPECT_TRUE(writer && reader);
  if (!writer || !reader) return {};
  // The buffer is larger than a frame; it is cut to the length read before it is returned.
  std::vector<std::uint8_t> got(2048);
  // Each round writes one frame, then waits up to 100 ms for one. So a frame lost before the far
  // address is known only costs a round; after 10 s without a read the result is empty.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    auto f = frame(fill);
    (*writer)->write(f);
    auto n = (*reader)->read(Context::background().withTimeout(100ms), got);
    if (n) {
      got.resize(*n);
      return got;
    }
  }
  return {};
}

TEST(Call, AnsweredCallCarriesAudioBothWaysAndEndsWithBye) {
  Peer alice("alice"), bob("bob");
  auto answered = answerCalls(bob, {media::pcmu()});
  auto call = alice.layer->newClientDialog(bob.uri());
  ASSERT_TRUE(call) << call.error().text();

  std::vector<int> statuses;
  InviteOptions o;
  // Every response's status is kept in order, so the last one is the final 200 and a 180 must
  // appear among the earlier ones.
  o.onResponse = [&](const Message& r) { statuses.push_back(r.status()); };
  auto media = (*call)->invite(limit(), o);
  ASSERT_TRUE(media) << media.error().text();
  ASSERT_FALSE((*call)->ack(limit()));
  auto far = answered.wait(limit());
  ASSERT_TRUE(far) << far.error().text();

  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), 200);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), 180), statuses.end());

  MediaProps props;
  // audioReader fills props with the codec that was agreed, here PCMU with static payload type 0.
  ASSERT_TRUE((*media)->audioReader(&props));
  EXPECT_EQ(props.codec.name, "PCMU");
  EXPECT_EQ(props.codec.payloadType, 0);
  EXPECT_EQ((*media)->kind(), MediaKind::Rtp);

  EXPECT_EQ(carry(**media, *far->media, 0x55), frame(0x55));
  EXPECT_EQ(carry(*far->media, **media, 0x2a), frame(0x2a));
  // The header of the last packet read is kept, so the next carry must show a different RTP
  // sequence number.
  auto first = (*media)->lastPacketHeader();
  ASSERT_TRUE(first);
  EXPECT_EQ(carry(*far->media, **media, 0x2b), frame(0x2b));
  EXPECT_NE((*media)->lastPacketHeader()->sequence, first->sequence);

  // Each side's remote contact port is the other peer's port. Both sides share one Call-ID, and
  // alice's local tag is bob's remote tag.
  EXPECT_EQ((*call)->remoteContact()->port, bob.port);
  EXPECT_EQ(far->dialog->remoteContact()->port, alice.port);
  EXPECT_EQ((*call)->callId(), far->dialog->callId());
  EXPECT_EQ((*call)->localTag(), far->dialog->remoteTag());

  // bye, like ack, gives a value that tests false on success; after it the caller's context is
  // done at once, the callee's within 2 s.
  EXPECT_FALSE((*call)->bye(limit()));
  EXPECT_TRUE((*call)->context().done());
  EXPECT_TRUE(far->dialog->context().waitFor(2s));
  (*media)->close();
}

TEST(Call, CalleeHangsUp) {
  Peer alice("alice"), bob("bob");
  auto answered = answerCalls(bob);
  auto call = *alice.layer->newClientDialog(bob.uri());
  ASSERT_TRUE(call->invite(limit(), {}));
  ASSERT_FALSE(call->ack(limit()));
  auto far = answered.wait(limit());
  ASSERT_TRUE(far);
  EXPECT_FALSE(far->dialog->bye(limit()));
  // The callee's BYE ends the caller's dialog context within 2 s.
  EXPECT_TRUE(call->context().waitFor(2s));
}

TEST(Call, RefusalsCarryTheirStatusCode) {
  struct Case {
    int status;
    const char* reason;
  } cases[] = {{486, "Busy Here"}, {603, "Decline"}, {480, "Temporarily Unavailable"}, {404, "Not Found"}};
  Peer alice("alice"), bob("bob");
  for (const auto& c : cases) {
    Promise<bool> handled;
    // One pair of peers serves every case; each round replaces bob's handler, which reports
    // through the promise of that round.
    bob.onInvite([handled, status = c.status, reason = std::string(c.reason)](std::shared_ptr<ServerDialog> d) {
      d->respond(180, "Ringing");
      // A final refusal succeeds and ends the dialog at once. A second final answer then gives a
      // value that tests true, which marks it as refused.
      bool refused = !d->respond(status, reason);
      bool ended = d->context().done();
      bool once = static_cast<bool>(d->respond(status, reason));
      handled.set(refused && ended && once);
    });
    auto call = *alice.layer->newClientDialog(bob.uri());
    auto r = call->invite(limit(), {});
    ASSERT_FALSE(r) << c.status;
    EXPECT_NE(r.error().text().find(std::to_string(c.status)), std::string::npos) << r.error().text();
    EXPECT_TRUE(call->context().done());
    EXPECT_FALSE(call->established());
    EXPECT_EQ(call->finalResponse()->status(), c.status);
    // Nothing was established, so ack has nothing to acknowledge and reports that.
    EXPECT_TRUE(call->ack(limit())) << "nothing to acknowledge";
    auto h = handled.wait(limit());
    EXPECT_TRUE(h && *h) << c.status << ": the refusal ends the dialog, and a second final answer is refused";
  }
}

// A dialog let go without an answer refuses its INVITE, also when serving stopped first (the callee is
// closing): only a CANCEL's 487 makes the refusal needless.
TEST(Call, IncomingInviteLetGoUnansweredIsRefused) {
  for (bool servingStopped : {false, true}) {
    Peer alice("alice"), bob("bob");
    bob.onInvite([&bob, servingStopped](std::shared_ptr<ServerDialog> d) {
      d->respond(180, "Ringing");
      // Stopping bob's serving from inside the handler must not let the unanswered INVITE go
      // without its 480.
      if (servingStopped) bob.serving.cancel();
    });
    auto call = *alice.layer->newClientDialog(bob.uri());
    auto r = call->invite(limit(), {});
    ASSERT_FALSE(r) << servingStopped;
    EXPECT_NE(r.error().text().find("480"), std::string::npos) << servingStopped << ": " << r.error().text();
  }
}

TEST(Call, IncomingInviteShowsTheCallersHeaders) {
  Peer alice("alice"), bob("bob");
  Promise<Message> seen;
  bob.onInvite([seen](std::shared_ptr<ServerDialog> d) {
    seen.set(d->request());
    d->respond(486, "Busy Here");
  });
  auto call = *alice.layer->newClientDialog(bob.uri("200"));
  // The INVITE's own From is set before sending, so the callee must see its display name, user and
  // tag "abc" unchanged.
  call->request().appendHeader("From", "\"Alice Q\" <sip:1001@example.test>;tag=abc");
  InviteOptions o;
  o.headers = {{"P-Asserted-Identity", "\"Central\" <sip:9@example.test>"},
               {"Call-Info", "<sip:x>;answer-after=0"},
               {"Alert-Info", "<http://x>;info=alert-autoanswer"}};
  (void)call->invite(limit(), o);
  auto inv = seen.wait(limit());
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->from()->displayName, "Alice Q");
  EXPECT_EQ(inv->from()->uri.user, "1001");
  EXPECT_EQ(inv->from()->tag(), "abc");
  EXPECT_EQ(inv->requestUri().user, "200");
  EXPECT_EQ(inv->header("P-Asserted-Identity").value_or(""), "\"Central\" <sip:9@example.test>");
  EXPECT_EQ(inv->header("Call-Info").value_or(""), "<sip:x>;answer-after=0");
  EXPECT_EQ(inv->header("Alert-Info").value_or(""), "<http://x>;info=alert-autoanswer");
  // The INVITE carries an SDP offer with an audio line, under the SDP content type.
  EXPECT_NE(inv->body().find("m=audio"), std::string::npos);
  EXPECT_EQ(inv->header("Content-Type").value_or(""), "application/sdp");
}

TEST(Call, NoAcceptableCodecIsAnErrorOfTheAnswer) {
  // alice is given only pcmu() and bob answers with only pcma(), so no codec is shared. The caller
  // gets a 488 and bob's answer fails with a codec error.
  Peer alice("alice", {}, {}, {media::pcmu()}), bob("bob");
  auto answered = answerCalls(bob, {media::pcma()});
  auto call = *alice.layer->newClientDialog(bob.uri());
  auto r = call->invite(limit(), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("488"), std::string::npos) << r.error().text();
  auto far = answered.wait(limit());
  ASSERT_FALSE(far);
  EXPECT_NE(far.error().text().find("codec"), std::string::npos) << far.error().text();
}

// A callee that demands digest credentials for INVITEs and checks them against "secret".
struct Challenger {
  // Counts INVITEs that open a dialog (no To tag), challenged or let through.
  std::atomic<int> invites{0};

  UserAgent::RequestFilter filter() {
    return [this](UserAgent::RequestHandler next) -> UserAgent::RequestHandler {
      return [this, next](std::shared_ptr<ServerTransaction> tx) {
        const Message& req = tx->request();
        // Requests within a dialog and other methods pass untouched; only a dialog-opening INVITE
        // is checked.
        if (req.method() != "INVITE" || !req.to()->tag().empty()) return next(tx);
        ++invites;
        auto given = req.header("Proxy-Authorization");
        // The whole header must equal the one computed from its own cnonce and nc, so any
        // difference in the caller's digest or its formatting fails the check and draws another
        // 407.
        if (given && *given == expected(req, *given)) return next(tx);
        Message r = tx->makeResponse(407, "Proxy Authentication Required");
        r.appendHeader("Proxy-Authenticate", "Digest realm=\"test\", nonce=\"n1\", qop=\"auth\"");
        tx->respond(std::move(r));
      };
    };
  }

  // The credentials "secret" gives for the client nonce and count the caller chose.
  static std::string expected(const Message& req, std::string_view given) {
    // The cnonce and nc are read back from the caller's header, so the digest can be rebuilt with
    // the password "secret". nc is hex: "00000001" gives 1.
    std::string text(given);
    std::smatch cn, nc;
    std::regex_search(text, cn, std::regex("cnonce=\"([^\"]*)\""));
    std::regex_search(text, nc, std::regex("nc=([0-9a-f]+)"));
    auto challenge = Challenge::parse("Digest realm=\"test\", nonce=\"n1\", qop=\"auth\"");
    std::string uri = req.requestUri().str(), cnonce = cn[1].str();
    DigestRequest d;
    d.method = "INVITE";
    d.uri = uri;
    d.username = "alice";
    d.password = "secret";
    d.cnonce = cnonce;
    d.nonceCount = static_cast<std::uint32_t>(std::stoul(nc[1].str(), nullptr, 16));
    // If authorize fails the result is empty, which equals no header the caller sends.
    return authorize(*challenge, d).valueOr("");
  }
};

// The callee is the account's server (a PBX that challenges INVITEs).
TEST(Call, DigestChallengeIsAnsweredOnce) {
  // The right password is let through on the second INVITE, and the wrong one is challenged again.
  // Either way there are exactly 2 INVITEs, so the caller answers a challenge once and never
  // retries a second time.
  struct Case {
    const char* password;
    bool answered;
  } cases[] = {{"secret", true}, {"wrong", false}};
  for (const auto& c : cases) {
    Challenger challenger;
    auto server = std::make_shared<AccountServer>();
    DialogOptions withServer;
    withServer.server = server;
    Peer alice("alice", withServer), bob("bob", {}, challenger.filter());
    // bob stands for the account's server, as if alice had registered with it.
    server->addAddress({boost::asio::ip::make_address("127.0.0.1"), bob.port});
    server->addRealm("test");
    auto answered = answerCalls(bob);
    auto call = *alice.layer->newClientDialog(bob.uri());
    InviteOptions o;
    o.username = "alice";
    o.password = c.password;
    auto r = call->invite(limit(), o);
    EXPECT_EQ(r.ok(), c.answered) << c.password;
    if (!r) {
      EXPECT_NE(r.error().text().find("407"), std::string::npos) << r.error().text();
    }
    EXPECT_EQ(challenger.invites.load(), 2) << c.password;
    if (r) {
      EXPECT_FALSE(call->ack(limit()));
      EXPECT_FALSE(call->bye(limit()));
    }
  }
}

TEST(Call, EndOfTheContextCancelsTheInvite) {
  struct Case {
    const char* name;
    bool byDeadline;
    const char* error;
  } cases[] = {{"hang-up", false, "context canceled"}, {"no answer in time", true, "deadline"}};
  for (const auto& c : cases) {
    Peer alice("alice"), bob("bob");
    Promise<bool> cancelled;
    bob.onInvite([cancelled](std::shared_ptr<ServerDialog> d) {
      d->respond(180, "Ringing");
      // The callee waits up to 5 s for its dialog to end. After a CANCEL, answer must then fail.
      bool ended = d->context().waitFor(5s);
      cancelled.set(ended && !d->answer(media::defaultCodecs()));
    });
    auto call = *alice.layer->newClientDialog(bob.uri());
    // One case cancels by hand at the 180; the other lets a 300 ms deadline run out. Each case
    // expects its own words in the caller's error.
    Context ctx = c.byDeadline ? Context::background().withTimeout(300ms) : Context::background().withCancel();
    InviteOptions o;
    o.onResponse = [&](const Message& r) {
      if (r.status() == 180 && !c.byDeadline) ctx.cancel();
    };
    auto r = call->invite(ctx, o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    auto seen = cancelled.wait(limit());
    EXPECT_TRUE(seen && *seen) << c.name << ": the callee's dialog ends with the CANCEL, and answers no more";
    EXPECT_TRUE(call->context().done());
  }
}

TEST(Call, CalleeHangingUpBeforeTheAnswerDeclines) {
  Peer alice("alice"), bob("bob");
  Promise<bool> declined;
  bob.onInvite([declined](std::shared_ptr<ServerDialog> d) {
    d->respond(180, "Ringing");
    // A BYE before any answer succeeds on the callee's side and reaches the caller as a 603.
    declined.set(!d->bye(limit()));
  });
  auto r = (*alice.layer->newClientDialog(bob.uri()))->invite(limit(), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("603"), std::string::npos) << r.error().text();
  auto d = declined.wait(limit());
  EXPECT_TRUE(d && *d);
}

TEST(Call, UnavailableTransportFailsDialogsAndServing) {
  auto ua = *UserAgent::create(UserAgentConfig{"alice", "example.test", std::nullopt, testing::kFastTimers});
  DialogOptions o;
  // With "sctp" as the transport, newClientDialog fails and serve returns a value that tests true,
  // an error.
  o.transport.transport = "sctp";
  auto layer = DialogLayer::create(ua, o, MediaConfig{media::defaultCodecs()});
  EXPECT_FALSE(layer->newClientDialog(Uri::sip("bob", "127.0.0.1", 5060)));
  EXPECT_TRUE(layer->serve(Context::background().withCancel(), {}));
  ua->close();
}

TEST(Call, SdesCallIsEncryptedBothWays) {
  DialogOptions sdes;
  sdes.sdesSrtp = true;
  Peer alice("alice", sdes), bob("bob", sdes);
  auto answered = answerCalls(bob);
  auto call = *alice.layer->newClientDialog(bob.uri());
  auto m = call->invite(limit(), {});
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_FALSE(call->ack(limit()));
  auto far = answered.wait(limit());
  ASSERT_TRUE(far);
  EXPECT_EQ((*m)->kind(), MediaKind::SdesSrtp);
  auto rtp = std::dynamic_pointer_cast<RtpMedia>(*m);
  // Both peers set sdesSrtp, so the media kind is SdesSrtp and the agreed session is SRTP. Audio
  // must still reach each side unchanged.
  ASSERT_TRUE(rtp && rtp->agreed() && rtp->agreed()->srtp());
  EXPECT_EQ(carry(**m, *far->media, 0x11), frame(0x11));
  EXPECT_EQ(carry(*far->media, **m, 0x22), frame(0x22));
  EXPECT_FALSE(call->bye(limit()));
}

TEST(Call, SdesCalleeRefusesAPlainOffer) {
  DialogOptions sdes;
  sdes.sdesSrtp = true;
  Peer alice("alice"), bob("bob", sdes);
  auto answered = answerCalls(bob);
  auto r = (*alice.layer->newClientDialog(bob.uri()))->invite(limit(), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("488"), std::string::npos) << r.error().text();
  // Only bob requires SDES, so alice's plain offer gets a 488. No answered call arrives within a
  // second.
  EXPECT_FALSE(answered.wait(limit(1000ms)));
}

}  // namespace
}  // namespace tesk::sip
