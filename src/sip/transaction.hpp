#pragma once
// What the users of the SIP stack see of transactions: the timer values, a received request with the way
// to answer it, and the ACK of a 2xx answer.
#include <chrono>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sip/message.hpp"

namespace tesk::sip {

// RFC 3261 timer values; tests shorten them.
struct TimerSettings {
  std::chrono::milliseconds t1{500};
  std::chrono::milliseconds t2{4000};
  std::chrono::milliseconds t4{5000};
};

// A received request and its server transaction. Thread-safe.
class ServerTransaction {
 public:
  virtual ~ServerTransaction() = default;

  // The request as received, with received/rport filled in its top Via.
  virtual const Message& request() const = 0;
  const std::string& method() const;
  // Ends when the request is cancelled (CANCEL of an INVITE), when serving stops, or the agent closes.
  virtual const Context& context() const = 0;
  // "udp", "tcp", ... and "host:port" of the sender.
  virtual std::string transport() const = 0;
  virtual std::string source() const = 0;
  // The To tag put on the answers when the request's To has none.
  virtual const std::string& localTag() const = 0;

  // Sends the response through this transaction; a To tag is added to answers above 100 when the request's
  // To has none. Answers after the final one are dropped; nothing answers an ACK.
  virtual void respond(Message response) = 0;
  void respond(int status, std::string reason);
  // The response to this request, ready to be extended before respond().
  virtual Message makeResponse(int status, std::string reason) const = 0;

  // For an INVITE answered 2xx (the answer is repeated until then): runs once its ACK arrives.
  virtual void onAck(std::function<void(const Message&)> fn) = 0;
};

// The ACK for a 2xx answer to an INVITE (a request of its own, RFC 3261 13.2.2.4): Request-URI from the
// answer's Contact, Route from its Record-Route in reverse, the INVITE's Call-ID, From and CSeq number,
// the answer's To. The sender adds the Via.
Result<Message> ackFor2xx(const Message& invite, const Message& response);

}  // namespace tesk::sip
