#include <gtest/gtest.h>

#include "raw_peer.hpp"
#include "sip/io.hpp"
#include "sip/parser.hpp"
#include "sip/transaction_layer.hpp"
#include "sip/transport.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;
using testing::RawUdpPeer;

// Short timers: 64*T1 is 640 ms.
constexpr TimerSettings kFast{10ms, 40ms, 50ms};

// A transaction layer on a UDP or TCP transport at 127.0.0.1, collecting what it passes up.
class Stack {
 public:
  struct Event {
    Message response;
    Error failure;
  };

  explicit Stack(TimerSettings timers = kFast) {
    io_.call([&] {
      layer_ = std::make_shared<TransactionLayer>(io_.context(), timers);
      TransportConfig c;
      c.bindHost = "127.0.0.1";
      transport_ = TransportLayer::create(
          io_.context(), c, [this](std::string b, FlowPtr f) { layer_->receive(std::move(b), f); },
          [this](const Flow* f, Error e) { layer_->flowClosed(f, e); });
      transport_->listen(Transport::Udp);
      transport_->listen(Transport::Tcp);
      layer_->setRequestSink(serving_, [this](std::shared_ptr<ServerTransactionImpl> tx) { incoming_.push(tx); });
      return 0;
    });
  }
  ~Stack() {
    io_.call([&] {
      layer_->close();
      transport_->close();
      return 0;
    });
  }

  std::uint16_t port(Transport t) {
    return io_.call([&] { return transport_->listening(t).port; });
  }

  FlowPtr flowTo(Transport t, std::uint16_t port) {
    Promise<FlowPtr> p;
    io_.post([&] {
      transport_->connect(t, {asio::ip::make_address("127.0.0.1"), port}, "127.0.0.1",
                          [p](Result<FlowPtr> r) { p.set(std::move(r)); });
    });
    return *p.wait(Context::background());
  }

  ClientTransactionPtr start(const std::string& text, FlowPtr flow) {
    auto request = parse(text);
    EXPECT_TRUE(request) << request.error().text();
    ClientTransaction::Callbacks cb;
    cb.onResponse = [this](const Message& m) { events_.push({m, {}}); };
    cb.onFailure = [this](Error e) { events_.push({{}, e}); };
    return io_.call([&] { return layer_->start(*request, flow, cb); });
  }

  std::optional<Event> next(std::chrono::milliseconds within = 10s) {
    auto e = events_.pop(Context::background().withTimeout(within));
    if (!e) return std::nullopt;
    return *e;
  }

  std::shared_ptr<ServerTransactionImpl> nextRequest(std::chrono::milliseconds within = 3s) {
    auto tx = incoming_.pop(Context::background().withTimeout(within));
    return tx ? *tx : nullptr;
  }

  void closeTransport() {
    io_.call([&] {
      transport_->close();
      return 0;
    });
  }

 private:
  IoThread io_;
  Context serving_ = Context::background().withCancel();
  std::shared_ptr<TransactionLayer> layer_;
  std::shared_ptr<TransportLayer> transport_;
  Mailbox<Event> events_;
  Mailbox<std::shared_ptr<ServerTransactionImpl>> incoming_;
};

std::string request(const std::string& method, std::uint16_t viaPort, const std::string& branch = "z9hG4bKtest1",
                    const std::string& cseq = "", const std::string& extra = "") {
  return method + " sip:bob@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(viaPort) + ";branch=" + branch + ";rport\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:alice@127.0.0.1>;tag=a1\r\n"
         "To: <sip:bob@127.0.0.1>\r\n"
         "Call-ID: call-1@test\r\n"
         "CSeq: " + (cseq.empty() ? "1 " + method : cseq) + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// The answer to a received request, as the far end writes it.
std::string answer(const std::string& requestText, int status, const std::string& reason,
                   const std::string& toTag = "b1") {
  auto req = parse(requestText);
  Message r = responseTo(*req, status, reason);
  if (!toTag.empty()) {
    auto to = r.to();
    to->params.set("tag", toTag);
    r.setHeader("To", to->str());
  }
  return r.str();
}

Message parsed(const std::optional<std::string>& text) {
  EXPECT_TRUE(text.has_value());
  auto m = parse(text.value_or(""));
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : Message();
}

// ---------------------------------------------------------------- client side

TEST(ClientTransaction, UnansweredRequestIsRetransmittedOverUdpThenTimesOut) {
  struct Case {
    const char* method;
    Transport transport;
    std::size_t fewest, most;  // copies the peer sees, the first one included
  };
  // INVITE: timer A doubles from T1 (0, 10, 30, 70, 150, 310, 630 ms) within timer B (640 ms): at most 7.
  // Others: timer E doubles up to T2 and stays there, so more copies come. A busy machine fires timers
  // late, which gives fewer copies, never more: a second copy is what shows the retransmission. Streams carry
  // one copy only (an INVITE there would get the far end's automatic 100 and wait for ever, as it should).
  const std::vector<Case> cases = {
      {"INVITE", Transport::Udp, 2, 7},
      {"OPTIONS", Transport::Udp, 2, 20},
      {"REGISTER", Transport::Tcp, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " over " + std::string(transportName(c.transport)));
    Stack stack;
    RawUdpPeer udpPeer;
    Stack tcpPeer;  // a listener that reads and never answers
    auto flow = c.transport == Transport::Udp ? stack.flowTo(Transport::Udp, udpPeer.port())
                                              : stack.flowTo(Transport::Tcp, tcpPeer.port(Transport::Tcp));
    ASSERT_TRUE(flow);
    auto text = request(c.method, 5060);
    stack.start(text, flow);

    auto event = stack.next();
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->failure.contains("timeout")) << event->failure.text();

    std::size_t copies = 0;
    if (c.transport == Transport::Udp) {
      for (const auto& m : udpPeer.drain(100ms)) {
        EXPECT_EQ(m, text);
        ++copies;
      }
    } else {
      while (auto tx = tcpPeer.nextRequest(1s)) ++copies;
    }
    EXPECT_GE(copies, c.fewest);
    EXPECT_LE(copies, c.most);
  }
}

TEST(ClientTransaction, NonInviteStopsRetransmittingOnItsAnswer) {
  // Retransmissions every 200 ms once answered provisionally, and a timer F (64*T1) long enough that a busy
  // machine cannot end the transaction before the test has answered it.
  Stack stack(TimerSettings{200ms, 200ms, 50ms});
  RawUdpPeer peer;
  auto text = request("OPTIONS", 5060);
  stack.start(text, stack.flowTo(Transport::Udp, peer.port()));
  ASSERT_TRUE(peer.receive());
  peer.reply(answer(text, 100, "Trying", ""));
  auto provisional = stack.next();
  ASSERT_TRUE(provisional);
  EXPECT_EQ(provisional->response.status(), 100);

  // After a provisional answer the request is still repeated, every T2.
  ASSERT_TRUE(peer.receive(5s));
  peer.reply(answer(text, 200, "OK"));
  auto final = stack.next();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->response.status(), 200) << final->failure.text();
  // Copies sent before the answer was taken in are already in the socket; none may follow it.
  peer.drain(60ms);
  EXPECT_FALSE(peer.receive(500ms)) << "retransmitted after the final answer";
  // A repeated final answer is absorbed by the transaction.
  peer.reply(answer(text, 200, "OK"));
  EXPECT_FALSE(stack.next(100ms));
}

TEST(ClientTransaction, InviteRejectedIsAcknowledgedByTheTransaction) {
  Stack stack;
  RawUdpPeer peer;
  auto text = request("INVITE", 5060, "z9hG4bKinv1", "7 INVITE", "Route: <sip:127.0.0.1;lr>\r\n");
  stack.start(text, stack.flowTo(Transport::Udp, peer.port()));
  ASSERT_TRUE(peer.receive());
  const auto busy = answer(text, 486, "Busy Here", "busy1");
  peer.reply(busy);

  auto event = stack.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->response.status(), 486);

  // The ACK (RFC 3261 17.1.1.3): same branch and Request-URI, CSeq number with ACK, the answer's To.
  std::optional<std::string> ackText;
  while ((ackText = peer.receive(500ms)) && ackText->starts_with("INVITE")) {
  }
  auto ack = parsed(ackText);
  EXPECT_EQ(ack.method(), "ACK");
  EXPECT_EQ(ack.requestUri().str(), "sip:bob@127.0.0.1");
  EXPECT_EQ(ack.branch(), "z9hG4bKinv1");
  EXPECT_EQ(ack.cseq()->str(), "7 ACK");
  EXPECT_EQ(ack.to()->tag(), "busy1");
  EXPECT_EQ(ack.header("Route").value_or(""), "<sip:127.0.0.1;lr>");

  // A repeated 486 gets the ACK again and does not reach the caller twice.
  peer.reply(busy);
  auto again = parsed(peer.receive(500ms));
  EXPECT_EQ(again.method(), "ACK");
  EXPECT_FALSE(stack.next(100ms));
}

TEST(ClientTransaction, InviteAnsweredPassesEvery2xxUpAndSendsNoAck) {
  Stack stack;
  RawUdpPeer peer;
  auto text = request("INVITE", 5060);
  stack.start(text, stack.flowTo(Transport::Udp, peer.port()));
  ASSERT_TRUE(peer.receive());
  auto ok = answer(text, 200, "OK") ;
  peer.reply(ok);
  peer.reply(ok);
  for (int i = 0; i < 2; ++i) {
    auto event = stack.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->response.status(), 200);
  }
  for (const auto& m : peer.drain(100ms)) EXPECT_FALSE(m.starts_with("ACK")) << "the 2xx ACK is the caller's";
}

TEST(ClientTransaction, CancelWaitsForAProvisionalAnswer) {
  Stack stack;
  RawUdpPeer peer;
  auto text = request("INVITE", 5060, "z9hG4bKinv2", "3 INVITE");
  auto tx = stack.start(text, stack.flowTo(Transport::Udp, peer.port()));
  ASSERT_TRUE(peer.receive());
  tx->cancel();
  // No CANCEL before the far end has answered at all (RFC 3261 9.1).
  for (const auto& m : peer.drain(50ms)) EXPECT_TRUE(m.starts_with("INVITE")) << m;

  peer.reply(answer(text, 180, "Ringing"));
  auto ringing = stack.next();
  ASSERT_TRUE(ringing);
  EXPECT_EQ(ringing->response.status(), 180);

  auto cancelText = peer.receive();
  // A busy machine may have let the INVITE's first retransmission (after 500 ms) in before the CANCEL.
  while (cancelText && cancelText->starts_with("INVITE")) cancelText = peer.receive();
  auto cancel = parsed(cancelText);
  EXPECT_EQ(cancel.method(), "CANCEL");
  EXPECT_EQ(cancel.branch(), "z9hG4bKinv2");
  EXPECT_EQ(cancel.cseq()->str(), "3 CANCEL");
  EXPECT_EQ(cancel.to()->tag(), "");
  EXPECT_EQ(cancel.requestUri().str(), "sip:bob@127.0.0.1");

  peer.reply(answer(*cancelText, 200, "OK"));
  peer.reply(answer(text, 487, "Request Terminated"));
  auto terminated = stack.next();
  ASSERT_TRUE(terminated);
  EXPECT_EQ(terminated->response.status(), 487);
  bool acked = false;
  for (const auto& m : peer.drain(100ms)) acked = acked || m.starts_with("ACK");
  EXPECT_TRUE(acked);
}

TEST(ClientTransaction, CancelledInviteWithoutFinalAnswerEnds) {
  Stack stack;
  RawUdpPeer peer;
  auto text = request("INVITE", 5060);
  auto tx = stack.start(text, stack.flowTo(Transport::Udp, peer.port()));
  ASSERT_TRUE(peer.receive());
  peer.reply(answer(text, 183, "Session Progress"));
  ASSERT_TRUE(stack.next());
  tx->cancel();
  auto event = stack.next();
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->failure.contains("cancel")) << event->failure.text();
}

TEST(ClientTransaction, BrokenConnectionFailsThePendingTransaction) {
  // Standard timers, so that only the closed connection can end the transaction within the wait.
  Stack stack(TimerSettings{}), peer;
  auto flow = stack.flowTo(Transport::Tcp, peer.port(Transport::Tcp));
  stack.start(request("OPTIONS", 5060), flow);
  ASSERT_TRUE(peer.nextRequest());
  peer.closeTransport();  // the far end drops the connection without answering
  auto event = stack.next(10s);
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->failure.contains("connection closed")) << event->failure.text();
}

// ---------------------------------------------------------------- server side

TEST(ServerTransaction, AnswersRepeatedRequestsFromItsCache) {
  Stack stack;
  RawUdpPeer peer;
  const auto port = stack.port(Transport::Udp);
  auto text = request("OPTIONS", peer.port());
  peer.sendTo(port, text);
  auto tx = stack.nextRequest();
  ASSERT_TRUE(tx);
  // The top Via tells where the request came from (RFC 3581).
  auto via = tx->request().topVia();
  EXPECT_EQ(via->params.get("rport").value_or(""), std::to_string(peer.port()));

  tx->respond(200, "OK");
  auto ok = parsed(peer.receive());
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.to()->tag(), tx->localTag());
  EXPECT_FALSE(ok.to()->tag().empty());

  peer.sendTo(port, text);
  auto again = parsed(peer.receive());
  EXPECT_EQ(again.str(), ok.str());
  EXPECT_FALSE(stack.nextRequest(100ms)) << "a retransmission is not a new request";

  tx->respond(500, "Too late");
  EXPECT_FALSE(peer.receive(100ms)) << "a second final answer went out";
}

TEST(ServerTransaction, InviteRejectionIsRepeatedUntilAcknowledged) {
  Stack stack;
  RawUdpPeer peer;
  const auto port = stack.port(Transport::Udp);
  auto text = request("INVITE", peer.port(), "z9hG4bKsrv1");
  peer.sendTo(port, text);
  EXPECT_EQ(parsed(peer.receive()).status(), 100);  // at once, without the handler
  auto tx = stack.nextRequest();
  ASSERT_TRUE(tx);
  tx->respond(486, "Busy Here");
  auto first = parsed(peer.receive());
  EXPECT_EQ(first.status(), 486);
  auto repeated = parsed(peer.receive(1s));
  EXPECT_EQ(repeated.status(), 486);

  Message ack = *parse(request("ACK", peer.port(), "z9hG4bKsrv1", "1 ACK"));
  ack.setHeader("To", first.header("To").value_or(""));
  peer.sendTo(port, ack.str());
  peer.drain(60ms);
  EXPECT_FALSE(peer.receive(200ms)) << "still repeating after the ACK";
}

TEST(ServerTransaction, InviteAcceptanceIsRepeatedUntilItsAck) {
  Stack stack;
  RawUdpPeer peer;
  const auto port = stack.port(Transport::Udp);
  auto text = request("INVITE", peer.port(), "z9hG4bKsrv2", "5 INVITE");
  peer.sendTo(port, text);
  auto tx = stack.nextRequest();
  ASSERT_TRUE(tx);
  Promise<Done> acked;
  tx->onAck([acked](const Message&) { acked.set(Done{}); });
  tx->respond(200, "OK");
  int oks = 0;
  while (oks < 2) {
    auto m = peer.receive(1s);
    ASSERT_TRUE(m) << "the 2xx was not repeated";
    if (m->starts_with("SIP/2.0 200")) ++oks;
  }

  // The ACK of a 2xx has a branch of its own.
  peer.sendTo(port, request("ACK", peer.port(), "z9hG4bKack2", "5 ACK"));
  EXPECT_TRUE(acked.wait(Context::background().withTimeout(2s)));
  peer.drain(60ms);
  EXPECT_FALSE(peer.receive(200ms)) << "still repeating the 2xx after its ACK";
}

TEST(ServerTransaction, CancelEndsTheInvite) {
  Stack stack;
  RawUdpPeer peer;
  const auto port = stack.port(Transport::Udp);
  auto invite = request("INVITE", peer.port(), "z9hG4bKsrv3");
  peer.sendTo(port, invite);
  ASSERT_TRUE(peer.receive());  // 100 Trying
  auto tx = stack.nextRequest();
  ASSERT_TRUE(tx);
  tx->respond(180, "Ringing");
  auto ringing = parsed(peer.receive());

  peer.sendTo(port, request("CANCEL", peer.port(), "z9hG4bKsrv3", "1 CANCEL"));
  std::map<std::string, Message> answers;
  for (int i = 0; i < 2; ++i) {
    auto m = parsed(peer.receive());
    answers[m.cseq()->method] = m;
  }
  EXPECT_EQ(answers["CANCEL"].status(), 200);
  EXPECT_EQ(answers["INVITE"].status(), 487);
  EXPECT_EQ(answers["INVITE"].to()->tag(), ringing.to()->tag());
  EXPECT_TRUE(tx->context().waitFor(1s));
  EXPECT_FALSE(stack.nextRequest(100ms)) << "the CANCEL reached the handler";
  peer.sendTo(port, request("ACK", peer.port(), "z9hG4bKsrv3", "1 ACK"));
  peer.drain(100ms);

  peer.sendTo(port, request("CANCEL", peer.port(), "z9hG4bKunknown", "1 CANCEL"));
  EXPECT_EQ(parsed(peer.receive()).status(), 481);
}

TEST(AckFor2xx, FollowsTheAnswersContactAndRecordRoute) {
  auto invite = parse(request("INVITE", 5060, "z9hG4bKx", "9 INVITE"));
  Message ok = responseTo(*invite, 200, "OK");
  ok.setHeader("To", "<sip:bob@127.0.0.1>;tag=t9");
  ok.appendHeader("Contact", "<sip:bob@10.0.0.9:5070;transport=tcp>");
  ok.appendHeader("Record-Route", "<sip:p1.example;lr>, <sip:p2.example;lr>");
  ok.appendHeader("Record-Route", "<sip:p3.example;lr>");
  auto ack = ackFor2xx(*invite, ok);
  ASSERT_TRUE(ack) << ack.error().text();
  EXPECT_EQ(ack->requestUri().str(), "sip:bob@10.0.0.9:5070;transport=tcp");
  EXPECT_EQ(ack->headers().values("Route"),
            (std::vector<std::string_view>{"<sip:p3.example;lr>", "<sip:p2.example;lr>", "<sip:p1.example;lr>"}));
  EXPECT_EQ(ack->cseq()->str(), "9 ACK");
  EXPECT_EQ(ack->to()->tag(), "t9");
  EXPECT_EQ(ack->from()->tag(), "a1");
  EXPECT_EQ(ack->callId(), "call-1@test");

  ok.removeHeader("Contact");
  EXPECT_FALSE(ackFor2xx(*invite, ok));
}

}  // namespace
}  // namespace tesk::sip
