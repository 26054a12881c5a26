#pragma once
// The SIP user agent: its identity, its one transport, the requests it sends outside of dialogs and the
// requests it serves. Blocking calls take a Context and run their network work on the agent's own I/O
// thread; handlers and callbacks run on other threads and never with a lock of the stack held.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sip/message.hpp"
#include "sip/transaction.hpp"
#include "sip/transport.hpp"
#include "sip/transport_types.hpp"

namespace tesk::sip {

struct UserAgentConfig {
  // Display name and user of the From of requests that carry none.
  std::string name;
  // Host of that From.
  std::string hostName;
  // For TLS and WSS; without them the system's trust store and the destination's name are used.
  std::optional<TlsSettings> tls;
  TimerSettings timers;
  // Where a next hop's name leads; resolveServer when empty (tests give a name service of their own).
  std::function<Result<std::vector<NetAddress>>(const Context&, const std::string& host, std::uint16_t port,
                                                Transport)>
      resolve;
};

struct TransportOptions {
  std::string transport = "udp";  // "udp", "tcp", "tls", "ws" or "wss"
  std::string bindHost;           // any address when empty
  std::uint16_t bindPort = 0;     // 0: the system chooses
  std::string externalHost;       // the address announced in Via and Contact; the local address when empty
  // Contacts carry the address and port the server saw (the received and rport of its answers).
  bool rewriteContact = true;
};

class UserAgent {
 public:
  // An error when the TLS settings cannot be used (an unreadable CA file).
  static Result<std::shared_ptr<UserAgent>> create(UserAgentConfig config);
  ~UserAgent();
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;

  const UserAgentConfig& config() const;

  // The transport of every later request and of serving. An error for an unknown transport name, or once
  // the agent has opened its transport (serve() or the first request).
  Error setTransport(TransportOptions options);
  TransportOptions transportOptions() const;

  using RequestHandler = std::function<void(std::shared_ptr<ServerTransaction>)>;
  // Wraps the handler of every incoming request; the returned handler decides what reaches next.
  using RequestFilter = std::function<RequestHandler(RequestHandler next)>;
  void setRequestFilter(RequestFilter filter);

  // Opens the transport's listening side and serves incoming requests in the background until ctx ends.
  // Each request runs handler (through the filter) on one of the agent's few handler workers; when they are
  // all busy and their queue is full, the request is answered 503 with Retry-After at once. OPTIONS is
  // answered 200 before the handler; without a handler, other requests get 405. A request whose Require
  // names an extension this agent lacks is answered 420 before anything else sees it. An error when the bind
  // address cannot be bound.
  Error serve(const Context& ctx, RequestHandler handler);

  // The Contact of user at this agent, for the transport in use.
  NameAddr contact(std::string_view user) const;

  struct RequestOptions {
    // "host:port" (or "host") to send to instead of the Request-URI's or first Route's host.
    std::string destination;
    // When set, the Contact header is made for this user once the connection is known (its address and the
    // address the server reported).
    std::optional<std::string> contactUser;
    // Called for each provisional answer, on the caller's thread.
    std::function<void(const Message&)> onProvisional;
    // INVITE: 2xx answers that come after request() has returned (repeated answers, answers from further
    // branches, an answer that crossed the CANCEL), each on one of the agent's handler workers.
    std::function<void(const Message&)> onLateAnswer;
    // Called with every answer as the transport takes it in, with the request as sent, on the I/O thread and
    // before any message that came after it is routed: for state that the far end's next request needs (a
    // dialog the answer opens). Must not block or send.
    std::function<void(const Message& sent, const Message& response)> onTaken;
    // Called with the next hop's address once the request has been handed to its transaction (it may reach
    // the far end from then on), on the I/O thread, before request() returns.
    std::function<void(const NetAddress& to)> onSent;
  };
  // Sends request outside of any dialog and waits for its final answer. Fills what the request lacks (Via,
  // Max-Forwards, From with a tag, To, Call-ID, CSeq) into request, so that sending it again keeps them.
  // When ctx ends first, its error is returned (an INVITE is then cancelled).
  Result<Message> request(const Context& ctx, Message& request, const RequestOptions& options = {});

  // Sends an ACK for a 2xx answer (a request without a transaction) to its next hop, as request() finds
  // it; fills Via and Max-Forwards. Returns once it has been handed to the transport.
  Error sendAck(const Context& ctx, Message& ack, const RequestOptions& options = {});

  // Ends every transaction and releases the transports and sockets. Not from a handler of this agent
  // while it waits for nothing else; later calls fail with "user agent closed".
  void close();

  // Runs job on one of the handler workers, for work that must not hold the I/O thread or a timer's
  // thread; an error (and job dropped) when they are all busy and their queue is full.
  Error run(std::function<void()> job);

  struct Impl;

 private:
  explicit UserAgent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tesk::sip
