/*
 * Tests how DialogState forms a dialog, from an INVITE and its 200 on the caller side or from the
 * INVITE alone on the callee side, and the in-dialog requests it then builds. Fixed message texts
 * are parsed and edited per case. The checks cover the derived tags, route set and remote target,
 * the CSeq counter across newRequest and ack, and how incoming sequence numbers, dialog matching
 * and target refreshes are handled.
 */
#include "sip/dialog_state.hpp"

#include <gtest/gtest.h>

#include "sip/parser.hpp"

using tesk::sip::DialogState;
using tesk::sip::Message;

namespace {

// Records a failure in the running test when the text does not parse, with the parser's error.
Message parsed(const std::string& text) {
  auto m = tesk::sip::parse(text);
  EXPECT_TRUE(m) << m.error().text();
  return *m;
}

// Both Record-Route entries share one header here, while kOk splits them over two; the INVITE has
// CSeq 7 and no To tag.
const char* kInvite =
    "INVITE sip:bob@b.example SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKa1\r\n"
    "Record-Route: <sip:p1.example;lr>, <sip:p2.example;lr>\r\n"
    "From: \"Alice\" <sip:alice@a.example>;tag=at\r\n"
    "To: <sip:bob@b.example>\r\n"
    "Call-ID: cid-1\r\n"
    "CSeq: 7 INVITE\r\n"
    "Contact: <sip:alice@10.0.0.1:5060>\r\n"
    "Content-Length: 0\r\n\r\n";

const char* kOk =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKa1\r\n"
    "Record-Route: <sip:p1.example;lr>\r\n"
    "Record-Route: <sip:p2.example;lr>\r\n"
    "From: \"Alice\" <sip:alice@a.example>;tag=at\r\n"
    "To: <sip:bob@b.example>;tag=bt\r\n"
    "Call-ID: cid-1\r\n"
    "CSeq: 7 INVITE\r\n"
    "Contact: <sip:bob@10.0.0.2:5062;transport=udp>\r\n"
    "Content-Length: 0\r\n\r\n";

// Keeps the Route values in header order, so the tests compare the route set's order and not just
// its contents.
std::vector<std::string> routes(const Message& m) {
  std::vector<std::string> out;
  for (auto v : m.headers().values("Route")) out.emplace_back(v);
  return out;
}

}  // namespace

TEST(DialogState, CallerSideReversesRecordRouteAndCountsOn) {
  auto d = DialogState::asCaller(parsed(kInvite), parsed(kOk));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->callId(), "cid-1");
  EXPECT_EQ(d->localTag(), "at");
  EXPECT_EQ(d->remoteTag(), "bt");

  // The request URI is the 200's Contact, and the route set is the Record-Route reversed (p2
  // first), as the caller side does under RFC 3261.
  auto bye = d->newRequest("BYE");
  ASSERT_TRUE(bye) << bye.error().text();
  EXPECT_EQ(bye->requestUri().str(), "sip:bob@10.0.0.2:5062;transport=udp");
  EXPECT_EQ(routes(*bye), (std::vector<std::string>{"<sip:p2.example;lr>", "<sip:p1.example;lr>"}));
  // The INVITE's 7 plus one: the local counter continues from the request that opened the dialog.
  EXPECT_EQ(bye->cseq()->number, 8u);
  EXPECT_EQ(bye->cseq()->method, "BYE");
  EXPECT_EQ(bye->from()->tag(), "at");
  EXPECT_EQ(bye->to()->tag(), "bt");
  EXPECT_EQ(bye->from()->displayName, "Alice");
  EXPECT_EQ(d->newRequest("INFO")->cseq()->number, 9u);

  // The ACK of a 2xx reuses the INVITE's number and does not move the counter.
  auto ack = d->ack(7);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->cseq()->number, 7u);
  EXPECT_EQ(ack->cseq()->method, "ACK");
  EXPECT_EQ(d->newRequest("BYE")->cseq()->number, 10u);
}

TEST(DialogState, CalleeSideKeepsRecordRouteOrderAndSwapsParties) {
  auto d = DialogState::asCallee(parsed(kInvite), "mine");
  ASSERT_TRUE(d) << d.error().text();
  auto bye = d->newRequest("BYE");
  ASSERT_TRUE(bye);
  // On this side the target is the INVITE's Contact and the Record-Route order is kept; From and
  // To trade places, with our tag on From.
  EXPECT_EQ(bye->requestUri().str(), "sip:alice@10.0.0.1:5060");
  EXPECT_EQ(routes(*bye), (std::vector<std::string>{"<sip:p1.example;lr>", "<sip:p2.example;lr>"}));
  EXPECT_EQ(bye->from()->uri.str(), "sip:bob@b.example");
  EXPECT_EQ(bye->from()->tag(), "mine");
  EXPECT_EQ(bye->to()->uri.str(), "sip:alice@a.example");
  EXPECT_EQ(bye->to()->tag(), "at");
  EXPECT_EQ(bye->callId(), "cid-1");
}

TEST(DialogState, StrictRouterTakesTheRequestUri) {
  std::string ok = kOk;
  ok.replace(ok.find("<sip:p2.example;lr>"), 19, "<sip:p2.example>");  // last hop back = first route
  auto d = DialogState::asCaller(parsed(kInvite), parsed(ok));
  ASSERT_TRUE(d);
  auto bye = d->newRequest("BYE");
  ASSERT_TRUE(bye);
  // Without lr, p2 is a strict router: it becomes the request URI and the remote target moves to
  // the end of the route set.
  EXPECT_EQ(bye->requestUri().str(), "sip:p2.example");
  EXPECT_EQ(routes(*bye),
            (std::vector<std::string>{"<sip:p1.example;lr>", "<sip:bob@10.0.0.2:5062;transport=udp>"}));
}

TEST(DialogState, RejectsWhatOpensNoDialog) {
  std::string noTag = kOk;
  noTag.replace(noTag.find(";tag=bt"), 7, "");
  // A 200 whose To has no tag gives no remote tag, so no dialog is made.
  EXPECT_FALSE(DialogState::asCaller(parsed(kInvite), parsed(noTag)));

  std::string noContact = kOk;
  noContact.erase(noContact.find("Contact:"), std::string("Contact: <sip:bob@10.0.0.2:5062;transport=udp>\r\n").size());
  auto d = DialogState::asCaller(parsed(kInvite), parsed(noContact));
  ASSERT_TRUE(d);
  // Without a Contact the dialog still forms but has no target, so newRequest fails.
  EXPECT_FALSE(d->remoteTarget());
  EXPECT_FALSE(d->newRequest("BYE"));
}

TEST(DialogState, RemoteSequenceAndTargetRefresh) {
  auto d = DialogState::asCallee(parsed(kInvite), "mine");
  ASSERT_TRUE(d);
  // Builds a request inside this dialog (From tag at, To tag mine) with the given CSeq and an
  // optional Contact.
  auto inDialog = [](const char* method, int seq, const char* contact) {
    std::string t = std::string(method) + " sip:bob@10.0.0.9 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKx" + std::to_string(seq) + "\r\n"
                    "From: <sip:alice@a.example>;tag=at\r\nTo: <sip:bob@b.example>;tag=mine\r\n"
                    "Call-ID: cid-1\r\nCSeq: " + std::to_string(seq) + " " + method + "\r\n";
    if (contact) t += std::string("Contact: ") + contact + "\r\n";
    return parsed(t + "Content-Length: 0\r\n\r\n");
  };
  struct Case {
    const char* method;
    int seq;
    bool accepted;
  } cases[] = {
      {"INFO", 8, true}, {"INFO", 8, true}, {"INFO", 6, false}, {"ACK", 1, true}, {"BYE", 9, true},
  };
  for (const auto& c : cases) {
    // A false result means accepted: 8 passes twice, so an equal number is allowed; 6, below 8, is
    // refused; ACK passes with 1.
    EXPECT_EQ(!d->acceptRemoteSeq(inDialog(c.method, c.seq, nullptr)), c.accepted) << c.method << " " << c.seq;
  }

  EXPECT_TRUE(d->matches(inDialog("INFO", 10, nullptr)));
  auto other = inDialog("INFO", 10, nullptr);
  other.setHeader("To", "<sip:bob@b.example>;tag=other");
  // Only the To tag differs from the dialog's, and that alone stops the match.
  EXPECT_FALSE(d->matches(other));

  // A request with a Contact moves the target that later requests use.
  d->refreshTarget(inDialog("INVITE", 11, "<sip:alice@10.0.0.7:5070>"));
  EXPECT_EQ(d->newRequest("BYE")->requestUri().str(), "sip:alice@10.0.0.7:5070");
  d->refreshTarget(inDialog("UPDATE", 12, nullptr));  // no Contact: the target stays
  EXPECT_EQ(d->newRequest("BYE")->requestUri().str(), "sip:alice@10.0.0.7:5070");
}
