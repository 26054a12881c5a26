#pragma once
// Two kinds of far end for the dialog tests, both on 127.0.0.1: a whole user agent with its dialog layer,
// and a bare UDP socket that plays a scripted peer message by message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/codec.hpp"
#include "sip/dialog_layer.hpp"
#include "sip/io.hpp"
#include "sip/parser.hpp"
#include "sip/user_agent.hpp"

namespace tesk::sip::testing {

using namespace std::chrono_literals;

// Short RFC 3261 timers: an ACK is overdue after 64*T1 = 1.6 s.
constexpr TimerSettings kFastTimers{25ms, 100ms, 125ms};

// A deadline for one step of a test.
// Long enough for a busy machine: a wait ends as soon as what it waits for has come.
inline Context limit(std::chrono::milliseconds d = 30000ms) { return Context::background().withTimeout(d); }

inline std::vector<media::Codec> codecs(std::initializer_list<media::Codec> list) { return list; }

// A user agent with a dialog layer that serves on a port of its own. Incoming INVITEs go to onInvite.
struct Peer {
  std::shared_ptr<UserAgent> ua;
  std::shared_ptr<DialogLayer> layer;
  Context serving = Context::background().withCancel();
  std::uint16_t port = 0;

  explicit Peer(const std::string& name, DialogOptions options = {}, UserAgent::RequestFilter filter = {},
                std::vector<media::Codec> offer = media::defaultCodecs(), TimerSettings timers = kFastTimers) {
    UserAgentConfig c;
    c.name = name;
    c.hostName = "example.test";
    c.timers = timers;
    auto made = UserAgent::create(c);
    if (!made) throw std::runtime_error(made.error().text());
    ua = *made;
    if (options.transport.bindHost.empty()) options.transport.bindHost = "127.0.0.1";
    layer = DialogLayer::create(ua, options, MediaConfig{std::move(offer)}, std::move(filter));
    auto err = layer->serve(serving, [this](std::shared_ptr<ServerDialog> d) {
      std::function<void(std::shared_ptr<ServerDialog>)> fn;
      {
        std::lock_guard lk(mu_);
        fn = onInvite_;
      }
      if (fn) fn(std::move(d));
    });
    if (err) throw std::runtime_error(err.text());
    port = ua->contact("x").uri.port.value_or(0);
  }
  ~Peer() {
    serving.cancel();
    layer->close();
    ua->close();
  }

  void onInvite(std::function<void(std::shared_ptr<ServerDialog>)> fn) {
    std::lock_guard lk(mu_);
    onInvite_ = std::move(fn);
  }
  Uri uri(const std::string& user = "bob") const { return Uri::sip(user, "127.0.0.1", port); }

 private:
  std::mutex mu_;
  std::function<void(std::shared_ptr<ServerDialog>)> onInvite_;
};

// What an answering peer hands the test: the dialog and the media it answered with.
struct Answered {
  std::shared_ptr<ServerDialog> dialog;
  std::shared_ptr<DialogMedia> media;
};

// Makes `peer` ring and answer every INVITE with these codecs, then keep the call until it ends.
inline Promise<Answered> answerCalls(Peer& peer, std::vector<media::Codec> list = media::defaultCodecs()) {
  Promise<Answered> answered;
  peer.onInvite([answered, list](std::shared_ptr<ServerDialog> d) {
    d->respond(180, "Ringing");
    auto m = d->answer(list);
    if (!m) {
      d->respond(488, "Not Acceptable Here");
      answered.set(m.error());
      return;
    }
    answered.set(Answered{d, *m});
    d->context().wait();
  });
  return answered;
}

// A SIP peer that is nothing but a UDP socket: the test reads each message and writes each answer.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  void send(const Message& m, std::uint16_t to = 0) { sendBytes(m.str(), to); }
  // A datagram as it is (RTP, when the socket stands for a media port).
  void sendBytes(const std::string& text, std::uint16_t to = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to ? to : lastFrom_);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  // The next message that fits, skipping others; none when nothing fitting comes in time.
  std::optional<Message> next(const std::function<bool(const Message&)>& fits,
                              std::chrono::milliseconds timeout = 3000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = receive(left);
      if (!m) return std::nullopt;
      if (fits(*m)) return m;
    }
  }
  std::optional<Message> expect(const std::string& method, std::chrono::milliseconds timeout = 3000ms) {
    return next([&](const Message& m) { return m.isRequest() && m.method() == method; }, timeout);
  }
  // The next final response to a request of this method (and this CSeq number, when given).
  std::optional<Message> expectFinal(const std::string& method, std::uint32_t seq = 0,
                                     std::chrono::milliseconds timeout = 3000ms) {
    return next(
        [&](const Message& m) {
          auto c = m.cseq();
          return m.isResponse() && m.status() >= 200 && c && c->method == method && (seq == 0 || c->number == seq);
        },
        timeout);
  }
  // Counts the requests of this method that arrive within the window.
  int count(const std::string& method, std::chrono::milliseconds window) {
    int n = 0;
    auto end = std::chrono::steady_clock::now() + window;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return n;
      auto m = receive(left);
      if (m && m->isRequest() && m->method() == method) ++n;
    }
  }

  // The next datagram as it came (RTP, when the socket stands for a media port).
  std::optional<std::string> datagram(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    lastFrom_ = ntohs(from.sin_port);
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::optional<Message> receive(std::chrono::milliseconds timeout) {
    auto bytes = datagram(timeout);
    if (!bytes) return std::nullopt;
    auto m = parse(*bytes);
    if (!m) return std::nullopt;
    return *m;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t lastFrom_ = 0;
};

// The answer of a raw peer to a request, with a To tag and a Contact pointing back at it.
inline Message rawAnswer(const Message& request, int status, const std::string& reason, const RawPeer& peer,
                         const std::string& toTag = "rawtag") {
  Message r = responseTo(request, status, reason);
  auto to = request.to();
  if (to && to->tag().empty() && status > 100) {
    to->params.set("tag", toTag);
    r.setHeader("To", to->str());
  }
  if (status >= 200 && status < 300 && request.method() == "INVITE") {
    r.appendHeader("Contact", "<sip:raw@" + peer.hostPort() + ">");
  }
  return r;
}

// A minimal plain RTP answer or offer from a raw peer; PCMU, with RFC 4733 events on 101 unless told.
inline std::string plainSdp(std::uint16_t rtpPort, const std::string& direction = "sendrecv",
                            bool telephoneEvents = true) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         "m=audio " + std::to_string(rtpPort) + (telephoneEvents ? " RTP/AVP 0 101" : " RTP/AVP 0") +
         "\r\na=rtpmap:0 PCMU/8000\r\n" + (telephoneEvents ? "a=rtpmap:101 telephone-event/8000\r\n" : "") +
         "a=" + direction + "\r\n";
}

// The raw peer's INVITE to bob, without a body.
inline Message rawInvite(const Peer& bob, const RawPeer& raw, const std::string& callId,
                         const std::string& branch = "z9hG4bKraw1") {
  Message invite = Message::request("INVITE", bob.uri());
  invite.appendHeader("Via", "SIP/2.0/UDP " + raw.hostPort() + ";branch=" + branch + ";rport");
  invite.appendHeader("From", "\"Raw\" <sip:raw@127.0.0.1>;tag=rawfrom");
  invite.appendHeader("To", "<sip:bob@127.0.0.1>");
  invite.appendHeader("Call-ID", callId);
  invite.appendHeader("CSeq", "1 INVITE");
  invite.appendHeader("Contact", "<sip:raw@" + raw.hostPort() + ">");
  invite.appendHeader("Max-Forwards", "70");
  return invite;
}

// The raw peer's request inside the dialog its INVITE opened (early or confirmed): the INVITE's headers and
// Request-URI, the To tag of response, a Via of its own, no body.
inline Message inDialogOf(const Message& invite, const Message& response, const std::string& method, int seq) {
  Message m = invite;
  m.setMethod(method);
  m.setBody("");
  m.removeHeader("Content-Type");
  auto via = invite.topVia();
  m.setHeader("Via", "SIP/2.0/UDP " + via->host + ":" + std::to_string(via->port.value_or(5060)) + ";branch=z9hG4bK" +
                         method + std::to_string(seq) + invite.callId());
  m.setHeader("To", *response.header("To"));
  m.setHeader("CSeq", std::to_string(seq) + " " + method);
  return m;
}

// A call from the raw peer to bob, answered by bob: the raw peer holds its INVITE and bob's 200.
struct IncomingCall {
  Message invite;
  Message ok;
  Promise<Answered> answered;

  // contact: the raw peer's Contact when it is not its own UDP address.
  IncomingCall(Peer& bob, RawPeer& raw, const std::string& offer, const std::vector<std::string>& recordRoutes = {},
               const std::string& contact = {}) {
    answered = answerCalls(bob);
    invite = rawInvite(bob, raw, "raw-call-1");
    if (!contact.empty()) invite.setHeader("Contact", contact);
    for (const auto& r : recordRoutes) invite.appendHeader("Record-Route", r);
    if (!offer.empty()) invite.setBody(offer, "application/sdp");
    raw.send(invite, bob.port);
    auto r = raw.expectFinal("INVITE");
    if (!r) throw std::runtime_error("no answer from bob");
    ok = *r;
  }

  Message ack() const { return inDialog("ACK", 1, {}); }

  Message inDialog(const std::string& method, int seq, const std::string& branch) const {
    auto contact = ok.contact();
    Message m = Message::request(method, contact ? contact->uri : invite.requestUri());
    m.appendHeader("Via", "SIP/2.0/UDP " + invite.topVia()->host + ":" + std::to_string(*invite.topVia()->port) +
                              ";branch=z9hG4bK" + (branch.empty() ? method + std::to_string(seq) : branch));
    m.appendHeader("From", *invite.header("From"));
    m.appendHeader("To", *ok.header("To"));
    m.appendHeader("Call-ID", "raw-call-1");
    m.appendHeader("CSeq", std::to_string(seq) + " " + method);
    m.appendHeader("Max-Forwards", "70");
    return m;
  }
};

}  // namespace tesk::sip::testing
