/*
 * Runs RFC 3261 client and server transactions over flows on one io_context. receive parses
 * incoming bytes and routes them. Responses go to client transactions keyed by branch and method.
 * Requests go to server transactions keyed by branch, sent-by and method; when none matches, a new
 * ServerTransactionImpl is created and passed to the request sink. Each transaction drives its
 * state with two steady timers, a retransmission timer and a timeout, keeps itself alive by
 * capturing shared_from_this in their handlers, and removes itself from the layer's maps in
 * terminate(). respond and cancel post their work onto the io_context, so callers on other threads
 * never touch transaction state directly.
 */
#include "sip/transaction_layer.hpp"

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "sip/ids.hpp"
#include "sip/parser.hpp"

namespace tesk::sip {
namespace {

using std::chrono::milliseconds;

// A CANCEL shares its INVITE's branch, so including the method gives the two their own entries.
std::string clientKey(std::string_view branch, std::string_view method) {
  return std::string(branch) + "|" + std::string(method);
}

// RFC 3261 17.2.3: branch, sent-by and method; an ACK belongs to its INVITE.
std::string serverKey(const Via& via, std::string_view method) {
  // A Via without a port counts as port 0, so a request naming no port and one naming 5060 get
  // different keys. Mapping ACK to INVITE lets the ACK of a non-2xx answer, which repeats the
  // INVITE's branch, find the INVITE's transaction.
  return via.branch() + "|" + via.host + ":" + std::to_string(via.port.value_or(0)) + "|" +
         std::string(method == "ACK" ? "INVITE" : method);
}

bool isProvisional(int status) { return status >= 100 && status < 200; }

// The headers of the request that a CANCEL or a non-2xx ACK repeats (RFC 3261 9.1, 17.1.1.3).
Message sameTransactionRequest(const Message& request, std::string method) {
  // Only the top Via is copied, so the CANCEL or ACK carries the original branch, which is what
  // makes it match on the far side.
  Message m = Message::request(method, request.requestUri());
  if (auto via = request.headers().first("Via")) m.appendHeader("Via", *via);
  for (const auto& h : request.headers().items()) {
    if (sameHeader(h.name, "Route")) m.appendHeader("Route", h.value);
  }
  m.appendHeader("Max-Forwards", "70");
  for (std::string_view name : {"From", "To", "Call-ID"}) {
    if (auto v = request.header(name)) m.appendHeader(name, *v);
  }
  auto cseq = request.cseq();
  // Keeps the CSeq number and swaps the method; a request without CSeq yields 1.
  m.appendHeader("CSeq", CSeq{cseq ? cseq->number : 1, std::move(method)}.str());
  return m;
}

}  // namespace

// ---------------------------------------------------------------- client transactions

ClientTransaction::ClientTransaction(TransactionLayer& layer, Message request, FlowPtr flow, Callbacks cb)
    : layer_(layer), request_(std::move(request)), bytes_(request_.str()), flow_(std::move(flow)),
      cb_(std::move(cb)), invite_(request_.method() == "INVITE"), retransmitTimer_(layer.io()),
      timeoutTimer_(layer.io()), interval_(layer.timers().t1) {}

void ClientTransaction::start() {
  auto self = shared_from_this();
  flow_->send(bytes_, [self](Error err) {
    // A send error fails the transaction, but failWith reports it only while no final answer has
    // arrived.
    if (err) self->failWith(err);
  });
  // Retransmission runs only over unreliable transports; otherwise only the timeout below applies.
  if (!isReliable(flow_->transport())) armRetransmit(interval_);
  // Timer B (INVITE) or F (others).
  armTimeout(64 * layer_.timers().t1, [self] {
    // An INVITE times out only without any answer; a non-INVITE also times out after provisional
    // answers alone. With T1 = 500 ms, the limit is 32 s.
    if (self->state_ == State::Calling || (!self->invite_ && self->state_ == State::Proceeding)) {
      self->failWith(fail(ErrorKind::NoAnswer, "timeout: no answer to " + self->request_.method() + " from " +
                                                      self->flow_->remote().ip.to_string()));
    }
  });
}

void ClientTransaction::armRetransmit(milliseconds after) {
  retransmitTimer_.expires_after(after);
  retransmitTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->retransmit();
  });
}

void ClientTransaction::armTimeout(milliseconds after, std::function<void()> fn) {
  timeoutTimer_.expires_after(after);
  timeoutTimer_.async_wait([self = shared_from_this(), fn = std::move(fn)](boost::system::error_code ec) {
    // expires_after cancels the previous wait with an error code, so only the most recently armed
    // timeout runs its fn.
    if (!ec && self->state_ != State::Terminated) fn();
  });
}

void ClientTransaction::retransmit() {
  bool resend = state_ == State::Calling || (!invite_ && state_ == State::Proceeding);
  if (!resend) return;
  flow_->send(bytes_);
  const auto& t = layer_.timers();
  // Timer A doubles without bound; timer E doubles up to T2 and stays at T2 once an answer is coming.
  if (invite_) {
    interval_ *= 2;
  } else {
    // With T1 = 500 ms and T2 = 4 s, the waits go 500, 1000, 2000, 4000, 4000 ms, and so on; after
    // a 1xx, every later resend waits T2.
    interval_ = state_ == State::Proceeding ? t.t2 : std::min(interval_ * 2, t.t2);
  }
  armRetransmit(interval_);
}

void ClientTransaction::onResponse(const Message& response) {
  const int status = response.status();
  const auto& t = layer_.timers();
  const bool reliable = isReliable(flow_->transport());
  switch (state_) {
    case State::Calling:
    case State::Proceeding:
      if (isProvisional(status)) {
        // Stops INVITE retransmission on a provisional answer; for a non-INVITE the timer keeps
        // running through Proceeding.
        if (invite_) retransmitTimer_.cancel();
        state_ = State::Proceeding;
        if (cb_.onResponse) cb_.onResponse(response);
        // A cancel requested while still Calling is deferred to here, because a CANCEL may only
        // follow a provisional answer (RFC 3261 9.1).
        if (cancelWanted_ && !cancelSent_) sendCancel();
        return;
      }
      retransmitTimer_.cancel();
      if (invite_ && status < 300) {
        // RFC 6026: stay to pass further 2xx answers up until timer M.
        state_ = State::Accepted;
        armTimeout(64 * t.t1, [self = shared_from_this()] { self->terminate(); });
      } else if (invite_) {
        // The ACK is kept so that each retransmitted non-2xx answer in Completed gets the
        // identical ACK.
        ack_ = ackFor(response).str();
        flow_->send(ack_);
        state_ = State::Completed;
        // Timer D absorbs retransmitted final answers.
        armTimeout(reliable ? milliseconds(0) : 64 * t.t1, [self = shared_from_this()] { self->terminate(); });
      } else {
        state_ = State::Completed;
        // Timer K.
        armTimeout(reliable ? milliseconds(0) : t.t4, [self = shared_from_this()] { self->terminate(); });
      }
      // The final answer goes up once; its retransmissions land in the Completed case and are not
      // passed up.
      if (cb_.onResponse) cb_.onResponse(response);
      return;
    case State::Accepted:
      // Further 2xx answers, from other forks, go up; anything else is dropped.
      if (status >= 200 && status < 300 && cb_.onResponse) cb_.onResponse(response);
      return;
    case State::Completed:
      // For a non-INVITE, retransmitted final answers are absorbed silently.
      if (invite_ && status >= 300) flow_->send(ack_);
      return;
    case State::Terminated:
      return;
  }
}

Message ClientTransaction::ackFor(const Message& response) const {
  Message ack = sameTransactionRequest(request_, "ACK");
  // The To comes from the response so the ACK carries the tag the answer added.
  if (auto to = response.header("To")) ack.setHeader("To", *to);
  return ack;
}

void ClientTransaction::cancel() {
  // Posted so cancel can be called from any thread. A second call, or a call on a non-INVITE, does
  // nothing.
  asio::post(layer_.io(), [self = shared_from_this()] {
    if (!self->invite_ || self->cancelWanted_) return;
    self->cancelWanted_ = true;
    // In Calling this only marks the wish, and onResponse sends on the first 1xx; after a final
    // answer nothing is sent.
    if (self->state_ == State::Proceeding) self->sendCancel();
  });
}

void ClientTransaction::sendCancel() {
  cancelSent_ = true;
  Message cancel = sameTransactionRequest(request_, "CANCEL");
  // The CANCEL runs as a client transaction of its own, on the same flow and with no callbacks;
  // cancelTx_ holds a reference to it.
  cancelTx_ = layer_.start(std::move(cancel), flow_, {});
  // RFC 3261 9.1: without a final answer by then, the INVITE counts as cancelled.
  armTimeout(64 * layer_.timers().t1, [self = shared_from_this()] {
    if (self->state_ == State::Proceeding) self->failWith(fail("request cancelled: no answer to CANCEL"));
  });
}

void ClientTransaction::onFlowClosed(Error why) {
  if (state_ == State::Calling || state_ == State::Proceeding) {
    // A pending transaction reports the failure; otherwise its answer already went up, and it ends
    // quietly.
    failWith(why.wrap("transport"));
  } else {
    terminate();
  }
}

void ClientTransaction::failWith(Error err) {
  if (state_ == State::Terminated) return;
  // pending is read before terminate() sets Terminated; it keeps onFailure from running once a
  // final answer was delivered.
  bool pending = state_ == State::Calling || state_ == State::Proceeding;
  terminate();
  if (pending && cb_.onFailure) cb_.onFailure(std::move(err));
}

void ClientTransaction::terminate() {
  if (state_ == State::Terminated) return;
  state_ = State::Terminated;
  retransmitTimer_.cancel();
  timeoutTimer_.cancel();
  layer_.forget(this);
}

// ---------------------------------------------------------------- server transactions

ServerTransactionImpl::ServerTransactionImpl(TransactionLayer& layer, Message request, FlowPtr flow, Context parent)
    : layer_(layer), request_(std::move(request)), flow_(std::move(flow)), transport_(flow_->transport()),
      source_(flow_->remote()), ctx_(parent.withCancel()), localTag_(newTag()),
      invite_(request_.method() == "INVITE"), ack_(request_.method() == "ACK"), retransmitTimer_(layer.io()),
      timeoutTimer_(layer.io()), interval_(layer.timers().t1) {}

const std::string& ServerTransaction::method() const { return request().method(); }

Message ServerTransactionImpl::makeResponse(int status, std::string reason) const {
  return responseTo(request_, status, std::move(reason));
}

void ServerTransaction::respond(int status, std::string reason) { respond(makeResponse(status, std::move(reason))); }

void ServerTransactionImpl::respond(Message response) {
  // Posted so respond may be called from any thread; the state changes and the sending happen on
  // the io_context.
  asio::post(layer_.io(), [self = shared_from_this(), r = std::move(response)]() mutable { self->send(std::move(r)); });
}

void ServerTransactionImpl::onAck(std::function<void(const Message&)> fn) {
  // The mutex exists because onAck may be called from another thread while onAckReceived reads
  // ackFn_ on the io_context.
  std::lock_guard lk(ackMu_);
  ackFn_ = std::move(fn);
}

void ServerTransactionImpl::send(Message response) {
  if (ack_) return;  // nothing answers an ACK
  // Once a final answer has gone out, later answers are dropped.
  bool open = state_ == State::Trying || state_ == State::Proceeding;
  if (!open) return;
  const int status = response.status();
  // 100 Trying stays untagged; every answer above 100 gets localTag_, so all of this transaction's
  // answers share one tag.
  if (status > 100) {
    auto to = response.to();
    if (to && to->tag().empty()) {
      to->params.set("tag", localTag_);
      response.setHeader("To", to->str());
    }
  }
  // last_ is kept to answer retransmitted requests and to repeat final answers.
  last_ = response.str();
  lastStatus_ = status;
  flow_->send(last_);
  const auto& t = layer_.timers();
  const bool reliable = isReliable(transport_);
  if (isProvisional(status)) {
    state_ = State::Proceeding;
    return;
  }
  if (!invite_) {
    state_ = State::Completed;
    // Timer J: 32 s over unreliable transports with T1 = 500 ms, immediate over reliable ones.
    terminateAfter(reliable ? milliseconds(0) : 64 * t.t1);  // timer J
    return;
  }
  if (status < 300) {
    // RFC 6026 Accepted: the 2xx is repeated until its ACK arrives (RFC 3261 13.3.1.4), at most 64*T1.
    state_ = State::Accepted;
  } else {
    state_ = State::Completed;  // timer G repeats, timer H gives up
  }
  if (!reliable || status < 300) {
    retransmitTimer_.expires_after(interval_);
    retransmitTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->retransmitFinal();
    });
  }
  // One wait covers timer H and the Accepted limit. When an ACK arrives, terminateAfter re-arms
  // timeoutTimer_ and cancels this wait, so the warning fires only without an ACK.
  timeoutTimer_.expires_after(64 * t.t1);
  timeoutTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (self->state_ == State::Completed || self->state_ == State::Accepted) {
      log::warn("sip: no ACK for the answer to an INVITE", "status", self->lastStatus_, "from",
                self->source_.str());
    }
    self->terminate();
  });
}

void ServerTransactionImpl::retransmitFinal() {
  if (state_ != State::Completed && state_ != State::Accepted) return;
  flow_->send(last_);
  // Doubles up to T2: 500, 1000, 2000, 4000, 4000 ms with default timers.
  interval_ = std::min(interval_ * 2, layer_.timers().t2);
  retransmitTimer_.expires_after(interval_);
  retransmitTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->retransmitFinal();
  });
}

void ServerTransactionImpl::onRetransmittedRequest() {
  // Resends the latest answer, provisional ones included; before any answer nothing is sent.
  if (!last_.empty() && state_ != State::Terminated) flow_->send(last_);
}

void ServerTransactionImpl::onAckReceived(const Message& ack) {
  if (state_ == State::Completed) {
    state_ = State::Confirmed;
    retransmitTimer_.cancel();
    // Timer I absorbs further ACKs.
    terminateAfter(isReliable(transport_) ? milliseconds(0) : layer_.timers().t4);
    return;
  }
  // Non-INVITE, Trying, Proceeding and Confirmed states ignore the ACK; in Confirmed, duplicates
  // are simply absorbed.
  if (state_ != State::Accepted) return;
  retransmitTimer_.cancel();
  std::function<void(const Message&)> fn;
  {
    std::lock_guard lk(ackMu_);
    // The callback is moved out under the lock and run outside it, so it runs at most once and may
    // call onAck without deadlocking.
    fn = std::move(ackFn_);
  }
  if (fn) fn(ack);
  // Keep absorbing retransmitted INVITEs for a while (timer L).
  state_ = State::Confirmed;
  terminateAfter(64 * layer_.timers().t1);
}

void ServerTransactionImpl::onCancel() {
  if (state_ == State::Trying || state_ == State::Proceeding) {
    // A CANCEL after a final answer sends nothing, yet the request's context is still cancelled.
    send(makeResponse(487, "Request Terminated"));
  }
  ctx_.cancel();
}

void ServerTransactionImpl::terminateAfter(milliseconds after) {
  timeoutTimer_.cancel();
  // A zero delay terminates synchronously here.
  if (after.count() == 0) return terminate();
  timeoutTimer_.expires_after(after);
  timeoutTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->terminate();
  });
}

void ServerTransactionImpl::terminate() {
  if (state_ == State::Terminated) return;
  state_ = State::Terminated;
  retransmitTimer_.cancel();
  timeoutTimer_.cancel();
  layer_.forget(this);
}

// ---------------------------------------------------------------- the layer

TransactionLayer::TransactionLayer(asio::io_context& io, TimerSettings timers) : io_(io), timers_(timers) {}

// Requests arriving before a sink is set are answered 503.
void TransactionLayer::setRequestSink(Context parent, RequestSink sink) {
  parent_ = std::move(parent);
  sink_ = std::move(sink);
}

ClientTransactionPtr TransactionLayer::start(Message request, FlowPtr flow, ClientTransaction::Callbacks cb) {
  auto tx = std::make_shared<ClientTransaction>(*this, std::move(request), std::move(flow), std::move(cb));
  // After close, the failure is posted so onFailure never runs inside start()'s caller.
  if (closed_) {
    asio::post(io_, [tx] { tx->failWith(fail("user agent closed")); });
    return tx;
  }
  // A second request with the same branch and method replaces the entry; forget() compares
  // pointers so the older one cannot remove the newer.
  clients_[clientKey(tx->request().branch(), tx->request().method())] = tx;
  tx->start();
  return tx;
}

void TransactionLayer::receive(std::string bytes, FlowPtr from) {
  if (closed_) return;
  // Unreadable bytes are dropped without any answer.
  auto msg = parse(bytes);
  if (!msg) {
    log::debug("sip: dropped an unreadable message", "from", from->remote().str(), "err", msg.error());
    return;
  }
  if (msg->isRequest()) {
    onRequest(std::move(*msg), std::move(from));
  } else {
    onResponse(*msg, *from);
  }
}

void TransactionLayer::onResponse(const Message& response, const Flow& from) {
  // The watcher sees every parsed response, including those that match no transaction.
  if (watcher_) watcher_(response, from);
  auto cseq = response.cseq();
  if (!cseq) return;
  auto it = clients_.find(clientKey(response.branch(), cseq->method));
  if (it == clients_.end()) return;  // a late retransmission
  auto tx = it->second;
  tx->onResponse(response);
}

void TransactionLayer::onRequest(Message request, FlowPtr from) {
  auto via = request.topVia();
  if (!via) return;
  // RFC 3261 18.2.1 and RFC 3581: record where the request really came from.
  const auto src = from->remote();
  if (via->host != src.ip.to_string()) via->params.set("received", src.ip.to_string());
  if (via->params.has("rport")) via->params.set("rport", std::to_string(src.port));
  request.headers().removeFirstValue("Via");
  // The Via is rewritten in the stored request, so request() and every response built from it
  // carry received and rport.
  request.headers().prepend("Via", via->str());

  const std::string key = serverKey(*via, request.method());
  if (auto it = servers_.find(key); it != servers_.end()) {
    auto tx = it->second;
    // A matching ACK is the ACK of a non-2xx answer, which repeats the INVITE's branch.
    if (request.method() == "ACK") {
      tx->onAckReceived(request);
    } else {
      tx->onRetransmittedRequest();
    }
    return;
  }
  if (request.method() == "ACK") {
    // An ACK for a 2xx carries a branch of its own; it belongs to the INVITE with the same Call-ID and CSeq.
    auto cseq = request.cseq();
    // A linear scan over all server transactions, matching on Call-ID and CSeq number only.
    for (auto& [k, tx] : servers_) {
      if (tx->invite_ && cseq && tx->request_.callId() == request.callId() &&
          tx->request_.cseq()->number == cseq->number) {
        tx->onAckReceived(request);
        return;
      }
    }
  }
  // A CANCEL never reaches the sink.
  if (request.method() == "CANCEL") return onCancel(request, from);

  auto tx = std::make_shared<ServerTransactionImpl>(*this, std::move(request), std::move(from),
                                                parent_ ? *parent_ : Context::background());
  // An ACK matching nothing is handed to the sink once but not stored; send() ignores it, so it is
  // never answered.
  if (!tx->ack_) servers_[key] = tx;
  if (!sink_) {
    tx->send(tx->makeResponse(503, "Service Unavailable"));
    return;
  }
  // 100 Trying goes out before the sink sees the INVITE, stopping the sender's retransmissions.
  if (tx->invite_) tx->send(tx->makeResponse(100, "Trying"));
  sink_(tx);
}

void TransactionLayer::onCancel(const Message& cancel, FlowPtr from) {
  auto via = cancel.topVia();
  auto tx = std::make_shared<ServerTransactionImpl>(*this, cancel, std::move(from), Context::background());
  // The CANCEL is stored under its own key so retransmitted CANCELs receive the same answer.
  servers_[serverKey(*via, "CANCEL")] = tx;
  // The INVITE is found through the CANCEL's branch and sent-by, which must equal the INVITE's.
  auto it = servers_.find(serverKey(*via, "INVITE"));
  if (it == servers_.end()) {
    tx->send(tx->makeResponse(481, "Call/Transaction Does Not Exist"));
    return;
  }
  auto invite = it->second;
  // The CANCEL's answer carries the INVITE's To tag.
  Message ok = tx->makeResponse(200, "OK");
  if (auto to = ok.to(); to && to->tag().empty()) {
    to->params.set("tag", invite->localTag_);
    ok.setHeader("To", to->str());
  }
  tx->send(std::move(ok));
  // After the 200 for the CANCEL, the INVITE answers 487 if still open and cancels its context.
  invite->onCancel();
}

void TransactionLayer::flowClosed(const Flow* flow, Error why) {
  // Collected first, because onFlowClosed leads to forget(), which erases from clients_ and would
  // break the iteration.
  std::vector<ClientTransactionPtr> affected;
  for (auto& [k, tx] : clients_) {
    if (tx->flow_.get() == flow) affected.push_back(tx);
  }
  for (auto& tx : affected) tx->onFlowClosed(why);
}

void TransactionLayer::forget(const ClientTransaction* tx) {
  auto key = clientKey(tx->request_.branch(), tx->request_.method());
  // The pointer check stops a newer transaction under the same key from being erased.
  if (auto it = clients_.find(key); it != clients_.end() && it->second.get() == tx) clients_.erase(it);
}

void TransactionLayer::forget(const ServerTransactionImpl* tx) {
  // A linear scan by pointer, since the server key is not kept in the transaction.
  for (auto it = servers_.begin(); it != servers_.end(); ++it) {
    if (it->second.get() == tx) {
      servers_.erase(it);
      return;
    }
  }
}

void TransactionLayer::close() {
  if (closed_) return;
  closed_ = true;
  // Copies because failWith and terminate erase from the maps being walked.
  auto clients = clients_;
  for (auto& [k, tx] : clients) tx->failWith(fail("user agent closed"));
  auto servers = servers_;
  for (auto& [k, tx] : servers) {
    tx->ctx_.cancel();
    tx->terminate();
  }
  clients_.clear();
  servers_.clear();
  sink_ = nullptr;
  watcher_ = nullptr;
}

Result<Message> ackFor2xx(const Message& invite, const Message& response) {
  auto contact = response.contact();
  if (!contact) return contact.error().wrap("ACK for 2xx");
  Message ack = Message::request("ACK", contact->uri);
  std::vector<std::string> routes;
  for (const auto& h : response.headers().items()) {
    if (!sameHeader(h.name, "Record-Route")) continue;
    // A Record-Route header may list several values; all are flattened in order and then reversed,
    // so "Record-Route: <p1>, <p2>" yields Route <p2> then Route <p1>.
    for (auto v : splitValues(h.value)) routes.emplace_back(v);
  }
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) ack.appendHeader("Route", *it);
  ack.appendHeader("Max-Forwards", "70");
  for (std::string_view name : {"From", "Call-ID"}) {
    if (auto v = invite.header(name)) ack.appendHeader(name, *v);
  }
  if (auto v = response.header("To")) ack.appendHeader("To", *v);
  auto cseq = invite.cseq();
  if (!cseq) return cseq.error().wrap("ACK for 2xx");
  // Uses the INVITE's CSeq number with method ACK.
  ack.appendHeader("CSeq", CSeq{cseq->number, "ACK"}.str());
  return ack;
}

}  // namespace tesk::sip
