#pragma once
// SIP transactions (RFC 3261 section 17, with the Accepted state of RFC 6026): client and server, INVITE
// and non-INVITE, retransmission and time-out timers, ACK for non-2xx answers, CANCEL. Runs on the I/O
// thread; the methods marked thread-safe may be called from anywhere.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sip/message.hpp"
#include "sip/transaction.hpp"
#include "sip/transport.hpp"

namespace tesk::sip {

class TransactionLayer;

class ClientTransaction : public std::enable_shared_from_this<ClientTransaction> {
 public:
  struct Callbacks {
    // Every response the transaction passes up: provisional ones, the final one, and for INVITE further
    // 2xx answers (forks, retransmissions) that the caller must acknowledge itself.
    std::function<void(const Message&)> onResponse;
    // The transaction ended without a final response: time-out ("timeout") or transport failure.
    std::function<void(Error)> onFailure;
  };

  ClientTransaction(TransactionLayer& layer, Message request, FlowPtr flow, Callbacks cb);

  const Message& request() const { return request_; }
  const FlowPtr& flow() const { return flow_; }
  bool isInvite() const { return invite_; }

  // INVITE only, thread-safe: sends a CANCEL as soon as a provisional answer has come (at once when one has).
  // Without a final answer within 64*T1 after that the transaction ends as cancelled.
  void cancel();

 private:
  friend class TransactionLayer;
  enum class State { Calling, Proceeding, Accepted, Completed, Terminated };

  void start();
  void onResponse(const Message& response);
  void onFlowClosed(Error why);
  void retransmit();
  void armRetransmit(std::chrono::milliseconds after);
  void armTimeout(std::chrono::milliseconds after, std::function<void()> fn);
  void sendCancel();
  void failWith(Error err);
  void terminate();
  Message ackFor(const Message& response) const;

  TransactionLayer& layer_;
  Message request_;
  std::string bytes_;
  FlowPtr flow_;
  Callbacks cb_;
  bool invite_;
  State state_ = State::Calling;
  asio::steady_timer retransmitTimer_;
  asio::steady_timer timeoutTimer_;
  std::chrono::milliseconds interval_;
  std::string ack_;
  bool cancelWanted_ = false;
  bool cancelSent_ = false;
  std::shared_ptr<ClientTransaction> cancelTx_;
};

class ServerTransactionImpl final : public ServerTransaction,
                                    public std::enable_shared_from_this<ServerTransactionImpl> {
 public:
  ServerTransactionImpl(TransactionLayer& layer, Message request, FlowPtr flow, Context parent);

  const Message& request() const override { return request_; }
  const Context& context() const override { return ctx_; }
  std::string transport() const override { return std::string(transportName(transport_)); }
  std::string source() const override { return source_.str(); }
  const std::string& localTag() const override { return localTag_; }
  using ServerTransaction::respond;
  void respond(Message response) override;
  Message makeResponse(int status, std::string reason) const override;
  void onAck(std::function<void(const Message&)> fn) override;

 private:
  friend class TransactionLayer;
  enum class State { Trying, Proceeding, Accepted, Completed, Confirmed, Terminated };

  void send(Message response);
  void onRetransmittedRequest();
  void onAckReceived(const Message& ack);
  void onCancel();
  void retransmitFinal();
  void terminateAfter(std::chrono::milliseconds after);
  void terminate();

  TransactionLayer& layer_;
  const Message request_;
  FlowPtr flow_;
  Transport transport_;
  NetAddress source_;
  Context ctx_;
  std::string localTag_;
  bool invite_;
  bool ack_;  // an ACK without a transaction of its own
  State state_ = State::Trying;
  std::string last_;
  int lastStatus_ = 0;
  asio::steady_timer retransmitTimer_;
  asio::steady_timer timeoutTimer_;
  std::chrono::milliseconds interval_;
  std::mutex ackMu_;
  std::function<void(const Message&)> ackFn_;
};

using ClientTransactionPtr = std::shared_ptr<ClientTransaction>;

class TransactionLayer : public std::enable_shared_from_this<TransactionLayer> {
 public:
  // A new request for the user agent (every request but retransmissions, CANCELs and ACKs of known
  // transactions); runs on the I/O thread.
  using RequestSink = std::function<void(std::shared_ptr<ServerTransactionImpl>)>;
  // A response seen on the way in (before matching); lets the agent learn its public address.
  using ResponseWatcher = std::function<void(const Message&, const Flow&)>;

  TransactionLayer(asio::io_context& io, TimerSettings timers);

  asio::io_context& io() { return io_; }
  const TimerSettings& timers() const { return timers_; }

  // Incoming requests go to sink, their transactions' contexts derived from parent; without a sink
  // requests are answered 503.
  void setRequestSink(Context parent, RequestSink sink);
  void setResponseWatcher(ResponseWatcher watcher) { watcher_ = std::move(watcher); }

  // Starts a client transaction; the request must carry its top Via with a branch.
  ClientTransactionPtr start(Message request, FlowPtr flow, ClientTransaction::Callbacks cb);

  // From the transport layer.
  void receive(std::string bytes, FlowPtr from);
  void flowClosed(const Flow* flow, Error why);

  // Ends every transaction: client ones fail with "user agent closed", server contexts end.
  void close();

 private:
  friend class ClientTransaction;
  friend class ServerTransactionImpl;

  void onRequest(Message request, FlowPtr from);
  void onResponse(const Message& response, const Flow& from);
  void onCancel(const Message& cancel, FlowPtr from);
  void forget(const ClientTransaction* tx);
  void forget(const ServerTransactionImpl* tx);

  asio::io_context& io_;
  TimerSettings timers_;
  std::map<std::string, ClientTransactionPtr> clients_;
  std::map<std::string, std::shared_ptr<ServerTransactionImpl>> servers_;
  std::optional<Context> parent_;
  RequestSink sink_;
  ResponseWatcher watcher_;
  bool closed_ = false;
};

}  // namespace tesk::sip
