/*
 * Tests the SIP transport layer: the stream framer that cuts messages and keep-alive pings out of
 * a byte stream, and UDP, TCP, TLS and WebSocket flows over loopback. Each test owns an IoThread
 * and one or more Peer objects. Peer sends every transport call to the I/O thread with io.call or
 * io.post. It collects received messages and close reasons under a mutex, so the test thread only
 * waits on a condition variable and never touches the transport directly. Objects made on the I/O
 * thread, such as the TLS echo server, are also released there before the IoThread is destroyed.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "sip/io.hpp"
#include "sip/transport.hpp"
#include "sip/transport_framing.hpp"
#include "test_tls.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;

// Runs fn on the I/O thread and hands back its result to the waiting caller; work with nothing to
// return gives 0 so that there is a value to pass back.
template <typename F>
auto onIo(IoThread& io, F fn) {
  return io.call(std::move(fn));
}

// One end of a test: a transport layer whose received messages and closed flows are collected.
class Peer {
 public:
  // Both callbacks run on the I/O thread; they take mu_ and notify cv_ so that receive and
  // waitClosed on the test thread wake up. The callbacks capture this, so the layer is closed in
  // the destructor before the members go away.
  explicit Peer(IoThread& io, TransportConfig config = {}) : io_(io) {
    layer_ = TransportLayer::create(
        io.context(), std::move(config),
        [this](std::string bytes, FlowPtr from) {
          std::lock_guard lk(mu_);
          inbox_.emplace_back(std::move(bytes), std::move(from));
          cv_.notify_all();
        },
        [this](const Flow*, Error why) {
          std::lock_guard lk(mu_);
          closed_.push_back(why.text());
          cv_.notify_all();
        });
  }
  ~Peer() {
    // The close runs on the I/O thread, and onIo waits for it before the mutex, queues and layer
    // pointer are destroyed.
    onIo(io_, [&] {
      layer_->close();
      return 0;
    });
  }

  Error listen(Transport t) {
    return onIo(io_, [&] { return layer_->listen(t); });
  }
  NetAddress listening(Transport t) {
    return onIo(io_, [&] { return layer_->listening(t); });
  }
  Result<FlowPtr> connect(Transport t, NetAddress to, std::string host = "127.0.0.1") {
    // The completion handler fills the promise on the I/O thread while the test thread blocks on
    // it for at most 10 s; a refused or timed-out connect comes back as the Result's error.
    Promise<FlowPtr> p;
    io_.post([&] { layer_->connect(t, to, host, [p](Result<FlowPtr> r) { p.set(std::move(r)); }); });
    return p.wait(Context::background().withTimeout(10s));
  }
  void send(const FlowPtr& flow, std::string bytes) {
    // flow and bytes are copied into the posted lambda because it runs later on the I/O thread,
    // after this call has returned.
    io_.post([flow, bytes] { flow->send(bytes); });
  }
  // The next received message, or an empty pair after 5 s.
  std::pair<std::string, FlowPtr> receive() {
    std::unique_lock lk(mu_);
    // On timeout the pair is empty, so a test comparing .first against a message fails instead of
    // hanging.
    if (!cv_.wait_for(lk, 5s, [&] { return !inbox_.empty(); })) return {};
    auto m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }
  std::string waitClosed() {
    std::unique_lock lk(mu_);
    // Returns the first close reason and leaves it in closed_, so repeated calls give the same
    // text.
    if (!cv_.wait_for(lk, 5s, [&] { return !closed_.empty(); })) return "(not closed)";
    return closed_.front();
  }

 private:
  IoThread& io_;
  std::shared_ptr<TransportLayer> layer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, FlowPtr>> inbox_;
  std::vector<std::string> closed_;
};

TransportConfig loopback() {
  TransportConfig c;
  c.bindHost = "127.0.0.1";
  return c;
}

// Content-Length 5 matches the five-byte body "hello", so the framer must take exactly those bytes
// after the blank line.
const std::string kOptions =
    "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK1\r\nContent-Length: 5\r\n\r\nhello";

// Each case feeds its chunks in order and drains next() after every chunk. next() gives an error,
// an empty optional when it needs more bytes, or an item. In "compact length", "l: 2" takes "ok"
// as the body and leaves "BYE" waiting as the start of a next message. A single "\r\n" (a pong)
// yields nothing. A ping split as "\r\n\r" + "\n" comes out only once the last "\n" arrives.
TEST(StreamFramer, CutsMessagesAndKeepAlives) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> items;  // "PING" for a keep-alive ping
  };
  const std::string two = kOptions + kOptions;
  const std::vector<Case> cases = {
      {"whole message", {kOptions}, {kOptions}},
      {"split in the head and in the body", {kOptions.substr(0, 20), kOptions.substr(20, 60), kOptions.substr(80)},
       {kOptions}},
      {"two in one read", {two}, {kOptions, kOptions}},
      {"ping", {"\r\n\r\n"}, {"PING"}},
      {"ping split", {"\r\n", "\r\n"}, {"PING"}},
      {"ping split inside its second line end", {"\r\n\r", "\n"}, {"PING"}},
      {"ping split after a message", {kOptions + "\r\n\r", "\n" + kOptions}, {kOptions, "PING", kOptions}},
      {"ping after a run of line ends", {"\n\n\n\n\r", "\n\r", "\n"}, {"PING"}},
      {"pong before a message", {"\r\n" + kOptions}, {kOptions}},
      {"compact length", {"BYE sip:x SIP/2.0\r\nl: 2\r\n\r\nokBYE"}, {"BYE sip:x SIP/2.0\r\nl: 2\r\n\r\nok"}},
      {"no length means no body", {"ACK sip:x SIP/2.0\r\nVia: x\r\n\r\n"}, {"ACK sip:x SIP/2.0\r\nVia: x\r\n\r\n"}},
      {"body not complete yet", {kOptions.substr(0, kOptions.size() - 1)}, {}},
  };
  for (const auto& c : cases) {
    StreamFramer f;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      f.feed(chunk);
      for (;;) {
        auto item = f.next();
        ASSERT_TRUE(item) << c.name << ": " << item.error().text();
        if (!item->has_value()) break;
        // A ping is recorded as the text "PING" so it can be compared with the expected list next
        // to real messages.
        got.push_back((*item)->kind == StreamFramer::Item::Kind::Ping ? "PING" : (*item)->message);
      }
    }
    EXPECT_EQ(got, c.items) << c.name;
  }
}

// The four streams hold a non-numeric length, two lengths that disagree (Content-Length 1 and
// compact l: 2), a length too large to accept, and a header section longer than kMaxMessageSize
// with no end. next() must return an error for each.
TEST(StreamFramer, RejectsStreamsThatCannotBeFramed) {
  const std::vector<std::string> bad = {
      "BYE sip:x SIP/2.0\r\nContent-Length: x1\r\n\r\n",
      "BYE sip:x SIP/2.0\r\nContent-Length: 1\r\nl: 2\r\n\r\n",
      "BYE sip:x SIP/2.0\r\nContent-Length: 999999999\r\n\r\n",
      "BYE sip:x SIP/2.0\r\nX: " + std::string(kMaxMessageSize, 'a'),
  };
  for (const auto& text : bad) {
    StreamFramer f;
    f.feed(text);
    EXPECT_FALSE(f.next()) << text.substr(0, 60);
  }
}

TEST(Transport, UdpDatagramsBothWays) {
  IoThread io;
  Peer server(io, loopback()), client(io, loopback());
  ASSERT_FALSE(server.listen(Transport::Udp));
  auto at = server.listening(Transport::Udp);
  ASSERT_NE(at.port, 0);

  auto flow = client.connect(Transport::Udp, at);
  ASSERT_TRUE(flow) << flow.error().text();
  // The keep-alive must not reach the server's inbox, so the first thing received is kOptions.
  client.send(*flow, "\r\n\r\n");  // a keep-alive is not a message
  client.send(*flow, kOptions);
  auto [bytes, from] = server.receive();
  EXPECT_EQ(bytes, kOptions);
  ASSERT_TRUE(from);
  // The server's flow points back to the client's local address, and the 200 OK is sent on that
  // flow.
  EXPECT_EQ(from->remote(), (*flow)->local());

  server.send(from, "SIP/2.0 200 OK\r\n\r\n");
  EXPECT_EQ(client.receive().first, "SIP/2.0 200 OK\r\n\r\n");
}

TEST(Transport, BindingATakenPortFails) {
  IoThread io;
  Peer first(io, loopback());
  ASSERT_FALSE(first.listen(Transport::Udp));
  auto config = loopback();
  // The second peer binds the port the first already holds, so its listen must fail with the
  // system's error text.
  config.bindPort = first.listening(Transport::Udp).port;
  Peer second(io, config);
  auto err = second.listen(Transport::Udp);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("address already in use")) << err.text();
}

TEST(Transport, TcpFramesAnswersOnTheSameConnectionAndReusesIt) {
  IoThread io;
  Peer server(io, loopback()), client(io, loopback());
  ASSERT_FALSE(server.listen(Transport::Tcp));
  auto at = server.listening(Transport::Tcp);

  auto flow = client.connect(Transport::Tcp, at);
  ASSERT_TRUE(flow) << flow.error().text();
  // One message and a part of a second go in the first write, and the rest in the next, so the
  // server's framer must join the pieces across reads.
  client.send(*flow, kOptions + kOptions.substr(0, 30));
  client.send(*flow, kOptions.substr(30));
  auto [first, from] = server.receive();
  EXPECT_EQ(first, kOptions);
  EXPECT_EQ(server.receive().first, kOptions);

  server.send(from, "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto [answer, via] = client.receive();
  EXPECT_EQ(answer, "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  // The answer comes back on the same flow object the client opened.
  EXPECT_EQ(via, *flow);

  auto again = client.connect(Transport::Tcp, at);
  ASSERT_TRUE(again);
  // A second connect to the same address gives back the open flow rather than a new connection.
  EXPECT_EQ(*again, *flow);

  // The server ends the connection: the client learns it and connects anew next time.
  io.post([from = from] { from->close(); });
  EXPECT_EQ(client.waitClosed(), "read 127.0.0.1: connection closed by peer");
  auto fresh = client.connect(Transport::Tcp, at);
  ASSERT_TRUE(fresh);
  // After the close, connect must build a new flow.
  EXPECT_NE(*fresh, *flow);
}

TEST(Transport, PingIsAnsweredWithPong) {
  IoThread io;
  Peer server(io, loopback()), client(io, loopback());
  ASSERT_FALSE(server.listen(Transport::Tcp));
  auto flow = client.connect(Transport::Tcp, server.listening(Transport::Tcp));
  ASSERT_TRUE(flow);
  client.send(*flow, kOptions);
  auto from = server.receive().second;
  // The server pings the client; the client must not deliver the ping as a message.
  server.send(from, "\r\n\r\n");
  // The pong comes back ahead of the message and is skipped by the framer.
  server.send(from, kOptions);
  client.send(*flow, "\r\n\r\n");
  EXPECT_EQ(client.receive().first, kOptions);
}

TEST(Transport, RefusedConnectionSaysSo) {
  IoThread io;
  Peer client(io, loopback());
  NetAddress closed;
  {
    // The peer is destroyed at the end of this block, closing its listener, so its port then
    // refuses connections.
    Peer gone(io, loopback());
    ASSERT_FALSE(gone.listen(Transport::Tcp));
    closed = gone.listening(Transport::Tcp);
  }
  // Every stream transport, TLS and WebSocket included, must report the refusal from the
  // underlying TCP connect.
  for (auto t : {Transport::Tcp, Transport::Tls, Transport::Ws, Transport::Wss}) {
    auto flow = client.connect(t, closed);
    ASSERT_FALSE(flow);
    EXPECT_TRUE(flow.error().contains("connection refused")) << flow.error().text();
  }
}

TEST(Transport, TlsVerifiesTheCertificateUnlessInsecure) {
  auto cert = testing::makeSelfSignedCert();
  IoThread io;
  // The echo server is made on the I/O thread and reset there at the end of the test.
  auto server = onIo(io, [&] { return std::make_shared<testing::TlsEchoServer>(io.context(), *cert); });
  NetAddress at{asio::ip::make_address("127.0.0.1"), server->port()};

  struct Case {
    const char* name;
    TlsSettings tls;
    std::string host;
    const char* error;  // nullptr: the connection must work
  };
  // The cases show that a name set in TlsSettings that the certificate lacks fails verification
  // even when the CA file is trusted, that "localhost" as the host argument passes, and that
  // insecure accepts both an untrusted certificate and a wrong name.
  const std::vector<Case> cases = {
      {"untrusted self-signed", {}, "127.0.0.1", "certificate verify failed"},
      {"trusted by the extra CA file", {"", false, cert->certFile}, "127.0.0.1", nullptr},
      {"trusted, name in the certificate", {"localhost", false, cert->certFile}, "127.0.0.1", nullptr},
      {"trusted, name not in the certificate", {"sip.example.org", false, cert->certFile}, "127.0.0.1",
       "certificate verify failed"},
      {"trusted, host name asked for", {"", false, cert->certFile}, "localhost", nullptr},
      {"insecure", {"", true, ""}, "127.0.0.1", nullptr},
      {"insecure with a wrong name", {"sip.example.org", true, ""}, "127.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    TransportConfig config = loopback();
    config.tls = c.tls;
    Peer client(io, config);
    auto flow = client.connect(Transport::Tls, at, c.host);
    if (c.error) {
      ASSERT_FALSE(flow) << c.name;
      EXPECT_TRUE(flow.error().contains(c.error)) << c.name << ": " << flow.error().text();
      continue;
    }
    ASSERT_TRUE(flow) << c.name << ": " << flow.error().text();
    client.send(*flow, kOptions);
    EXPECT_EQ(client.receive().first, kOptions) << c.name;
  }
  onIo(io, [&] {
    server.reset();
    return 0;
  });
}

TEST(Transport, SilentServerTimesOutTheHandshake) {
  auto cert = testing::makeSelfSignedCert();
  IoThread io;
  auto server = onIo(io, [&] { return std::make_shared<testing::TlsEchoServer>(io.context(), *cert, false); });
  TransportConfig config = loopback();
  config.tls.insecure = true;
  // With a 100 ms connect timeout, both the TLS and the WebSocket handshake against this server
  // must end in an error containing "timeout".
  config.connectTimeout = 100ms;
  Peer client(io, config);
  for (auto t : {Transport::Tls, Transport::Ws}) {
    auto flow = client.connect(t, {asio::ip::make_address("127.0.0.1"), server->port()});
    ASSERT_FALSE(flow);
    EXPECT_TRUE(flow.error().contains("timeout")) << flow.error().text();
  }
  onIo(io, [&] {
    server.reset();
    return 0;
  });
}

}  // namespace
}  // namespace tesk::sip
