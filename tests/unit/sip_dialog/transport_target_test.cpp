// Requests inside a call go over the transport their target names (RFC 3261 12.2.1.1, RFC 3263 4.1): a far
// end whose Contact, or first Route, says TCP gets its ACK and BYE over TCP although the call was set up over
// UDP, in calls of either direction; one that cannot be reached there gives an error that says why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "peers.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;
using testing::IncomingCall;
using testing::limit;
using testing::Peer;
using testing::plainSdp;
using testing::rawAnswer;
using testing::RawPeer;

// A far end that listens on TCP only: takes one connection at a time and reads the SIP messages on it.
class TcpPeer {
 public:
  TcpPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TcpPeer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next request of this method on a connection to us; none when none comes in time.
  std::optional<Message> expect(const std::string& method, std::chrono::milliseconds timeout = 3000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (auto m = take()) {
        if (m->isRequest() && m->method() == method) return m;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return std::nullopt;
    }
  }
  void send(const Message& m) {
    std::string bytes = m.str();
    (void)!::write(conn_, bytes.data(), bytes.size());
  }

 private:
  bool readSome(std::chrono::milliseconds timeout) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {conn_, POLLIN, 0}};
    if (::poll(p, conn_ >= 0 ? 2 : 1, static_cast<int>(timeout.count())) <= 0) return false;
    if (p[0].revents & POLLIN) {
      if (conn_ >= 0) ::close(conn_);
      conn_ = ::accept(fd_, nullptr, nullptr);
      buffer_.clear();
      return conn_ >= 0;
    }
    char buf[65536];
    auto n = ::read(conn_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // One whole message off the front of the stream, framed by its Content-Length.
  std::optional<Message> take() {
    while (buffer_.starts_with("\r\n")) buffer_.erase(0, 2);
    auto head = buffer_.find("\r\n\r\n");
    if (head == std::string::npos) return std::nullopt;
    auto parsed = parse(buffer_.substr(0, head + 4));
    std::size_t body = parsed ? static_cast<std::size_t>(parsed->intHeader("Content-Length").valueOr(0)) : 0;
    if (buffer_.size() < head + 4 + body) return std::nullopt;
    auto whole = parse(buffer_.substr(0, head + 4 + body));
    buffer_.erase(0, head + 4 + body);
    if (!whole) return std::nullopt;
    return *whole;
  }

  int fd_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  std::string buffer_;
};

// A port on which nothing listens for TCP.
std::uint16_t closedTcpPort() {
  TcpPeer gone;
  return gone.port();
}

std::shared_ptr<ClientDialog> callRaw(Peer& bob, RawPeer& raw, const std::string& contact) {
  auto client = *bob.layer->newClientDialog(Uri::sip("raw", "127.0.0.1", raw.port()));
  std::thread answer([&] {
    auto invite = raw.expect("INVITE");
    if (!invite) return;
    Message ok = rawAnswer(*invite, 200, "OK", raw);
    ok.setHeader("Contact", contact);
    ok.setBody(plainSdp(40000), "application/sdp");
    raw.send(ok);
  });
  auto media = client->invite(limit(), {});
  answer.join();
  if (!media) throw std::runtime_error(media.error().text());
  return client;
}

TEST(TransportTarget, RequestsGoOverTheTransportTheirTargetNames) {
  struct Case {
    const char* name;
    bool bobCalls;
    bool byRoute;  // the TCP address is the first Route, not the Contact
  } cases[] = {{"outgoing call, Contact", true, false},
               {"incoming call, Contact", false, false},
               {"incoming call, Record-Route", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer bob("bob");
    RawPeer raw;
    TcpPeer tcp;
    const std::string tcpContact = "<sip:raw@" + tcp.hostPort() + ";transport=tcp>";
    std::shared_ptr<Dialog> dialog;
    std::optional<IncomingCall> incoming;
    if (c.bobCalls) {
      auto client = callRaw(bob, raw, tcpContact);
      ASSERT_FALSE(client->ack(limit()));
      auto ack = tcp.expect("ACK");
      ASSERT_TRUE(ack) << "the ACK goes where the Contact says, over TCP";
      EXPECT_EQ(ack->requestUri().port, tcp.port());
      EXPECT_NE(ack->header("Via").value_or("").find("SIP/2.0/TCP"), std::string::npos);
      EXPECT_FALSE(raw.expect("ACK", 300ms)) << "nothing over UDP";
      dialog = client;
    } else {
      std::vector<std::string> routes;
      if (c.byRoute) routes.push_back("<sip:127.0.0.1:" + std::to_string(tcp.port()) + ";transport=tcp;lr>");
      incoming.emplace(bob, raw, plainSdp(40000), routes, c.byRoute ? std::string() : tcpContact);
      raw.send(incoming->ack(), bob.port);
      auto answered = incoming->answered.wait(limit());
      ASSERT_TRUE(answered);
      dialog = answered->dialog;
    }

    Error ended;
    std::thread hangingUp([&] { ended = dialog->bye(limit()); });
    auto bye = tcp.expect("BYE");
    if (bye) tcp.send(responseTo(*bye, 200, "OK"));
    hangingUp.join();
    ASSERT_TRUE(bye) << "the BYE goes over TCP";
    EXPECT_FALSE(ended) << ended.text();
    if (c.byRoute) {
      EXPECT_EQ(bye->requestUri().port, raw.port()) << "to the Contact, by way of the route";
      EXPECT_NE(bye->header("Route").value_or("").find("transport=tcp"), std::string::npos);
    }
    EXPECT_FALSE(raw.expect("BYE", 300ms)) << "nothing over UDP";
  }
}

// The far end's TCP address takes no connection: the ACK fails with the refusal, which the call's end names.
TEST(TransportTarget, UnreachableTransportIsAnErrorThatSaysWhy) {
  Peer bob("bob");
  RawPeer raw;
  auto client = callRaw(bob, raw, "<sip:raw@127.0.0.1:" + std::to_string(closedTcpPort()) + ";transport=tcp>");
  Error err = client->ack(limit());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), ErrorKind::System) << err.text();
  EXPECT_EQ(err.code(), ECONNREFUSED) << err.text();
  EXPECT_FALSE(raw.expect("ACK", 300ms)) << "no fallback to UDP";
}

}  // namespace
}  // namespace tesk::sip
