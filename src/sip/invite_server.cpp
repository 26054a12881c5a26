#include "sip/invite_server.hpp"

#include "base/log.hpp"
#include "media/offer_answer.hpp"
#include "sip/dialog_core.hpp"
#include "sip/session_body.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;

// RFC 3261 13.3.1.4: the 2xx is repeated for 64*T1; after that the session is ended.
std::chrono::milliseconds ackLimit(const DialogCore& core) { return 64 * core.ua->config().timers.t1; }
constexpr auto kByeLimit = 5s;
constexpr auto kByeAckWait = 2s;

Message withTag(Message response, const std::string& tag) {
  auto to = response.to();
  if (to && to->tag().empty()) {
    to->params.set("tag", tag);
    response.setHeader("To", to->str());
  }
  return response;
}

// The route set the proxies recorded goes back to the caller in the responses that open the dialog;
// without it the caller's ACK and later requests miss the proxy, which a WebSocket or TCP callee needs.
Message withRecordRoute(Message response, const Message& request) {
  for (const auto& h : request.headers().items()) {
    if (sameHeader(h.name, "Record-Route")) response.headers().append(h.name, h.value);
  }
  return response;
}

}  // namespace

std::shared_ptr<ServerDialog> ServerDialog::create(std::shared_ptr<DialogCore> core,
                                                   std::shared_ptr<ServerTransaction> tx) {
  auto d = std::shared_ptr<ServerDialog>(new ServerDialog(std::move(core), std::move(tx)));
  std::weak_ptr<Dialog> weak = d;
  auto sub = d->tx_->context().onDone([weak] {
    if (auto self = std::static_pointer_cast<ServerDialog>(weak.lock())) self->onCancelled();
  });
  std::lock_guard lk(d->mu_);
  d->cancelled_ = std::move(sub);
  return d;
}

ServerDialog::ServerDialog(std::shared_ptr<DialogCore> core, std::shared_ptr<ServerTransaction> tx)
    : Dialog(core, core->alive), tx_(std::move(tx)), offer_(sessionDescription(tx_->request())) {}

ServerDialog::~ServerDialog() {
  bool answered;
  {
    std::lock_guard lk(mu_);
    answered = final_.has_value();
  }
  // The transaction's end may be a CANCEL, whose 487 makes the transaction drop this, or serving having
  // stopped, where the caller still waits for a final answer.
  if (!answered) tx_->respond(480, "Temporarily Unavailable");
}

void ServerDialog::onCancelled() {
  {
    std::lock_guard lk(mu_);
    if (final_ && final_->status() < 300) return;  // a CANCEL after the answer changes nothing
  }
  end();
}

std::optional<Message> ServerDialog::finalResponse() const {
  std::lock_guard lk(mu_);
  return final_;
}

bool ServerDialog::reserveFinal(const Message& response, bool handOver) {
  std::lock_guard lk(mu_);
  if (final_) return false;
  final_ = withTag(response, tx_->localTag());
  if (handOver) tx_->respond(response);
  return true;
}

Error ServerDialog::respond(int status, std::string reason) {
  if (status < 100 || status > 699) return fail("invalid status code " + std::to_string(status));
  if (status >= 200 && status < 300) return fail("a call is accepted with answer()");
  Message r = tx_->makeResponse(status, std::move(reason));
  if (status < 200) {
    if (status > 100) r = withRecordRoute(std::move(r), request());
    {
      std::lock_guard lk(mu_);
      if (final_) return fail("the INVITE has its final answer already");
    }
    // The answer's To tag opens the early dialog, in which the caller may send an UPDATE or its BYE: it
    // exists before the answer can reach the caller.
    if (status > 100) {
      if (auto early = DialogState::asCallee(request(), tx_->localTag())) establishEarly(std::move(*early));
    }
    tx_->respond(std::move(r));
    return {};
  }
  if (!reserveFinal(r, true)) return fail("the INVITE has its final answer already");
  end();
  return {};
}

Result<std::shared_ptr<DialogMedia>> ServerDialog::answer(std::vector<media::Codec> codecs) {
  auto media = RtpMedia::open(core_->mediaOptions(std::move(codecs)));
  if (!media) return media.error();
  auto answered = answerWith(*media);
  if (!answered) (*media)->close();
  return answered;
}

void ServerDialog::onEarlyBye() { (void)reserveFinal(tx_->makeResponse(487, "Request Terminated"), true); }

Error ServerDialog::checkOffer(std::vector<media::Codec> codecs) const {
  const std::string& offer = offer_;
  if (offer.empty()) return {};
  media::MediaOptions o = core_->mediaOptions(std::move(codecs));
  return media::OfferAnswer(media::LocalMedia{.codecs = std::move(o.codecs), .requireSrtp = o.srtp}).checkOffer(offer);
}

Result<std::shared_ptr<DialogMedia>> ServerDialog::answerWith(std::shared_ptr<DialogMedia> media) {
  if (ctx_.done()) return fail("the call ended before its answer");
  const Message& req = request();
  const bool offerInAck = offer_.empty();
  auto sdp = offerInAck ? media->createOffer(media::Direction::SendRecv) : media->answerOffer(offer_);
  if (!sdp) return sdp.error();
  // The early dialog goes on, with what its requests moved (sequence number, remote target).
  Result<DialogState> state = fail("the INVITE has no From tag");
  auto from = req.from();
  if (auto early = from ? takeEarly(from->tag()) : std::nullopt) {
    state = std::move(*early);
  } else {
    state = DialogState::asCallee(req, tx_->localTag());
  }
  if (!state) return state.error();

  Message ok = withRecordRoute(tx_->makeResponse(200, "OK"), req);
  ok.appendHeader("Contact", core_->ua->contact(state->localParty().uri.user.empty() ? core_->ua->config().name
                                                                                       : state->localParty().uri.user)
                                 .str());
  ok.appendHeader("Allow", kDialogAllow);
  ok.setBody(std::move(*sdp), "application/sdp");

  if (!reserveFinal(ok)) return fail("the INVITE has its final answer already");
  {
    std::lock_guard lk(mu_);
    ackWait_ = ctx_.withTimeout(ackLimit(*core_));
  }
  std::weak_ptr<Dialog> weak = weak_from_this();
  tx_->onAck([weak, offerInAck](const Message& ack) {
    auto self = std::static_pointer_cast<ServerDialog>(weak.lock());
    if (!self) return;
    Context wait = Context::background();
    {
      std::lock_guard lk(self->mu_);
      self->acked_ = true;
      // Before the far end's next request is routed, which may bring a new offer.
      if (offerInAck) self->ackAnswer_ = sessionDescription(ack);
      wait = self->ackWait_;
    }
    wait.cancel();
    self->ackSeen_.cancel();
  });
  establish(std::move(*state), media);
  if (core_->options.beforeAnswerSent) core_->options.beforeAnswerSent();
  if (tx_->context().done()) {
    // A CANCEL won the race, and the caller has its 487; or serving stopped, and the caller still needs a
    // final answer, which this is (the transaction drops it after a 487).
    Message unavailable = tx_->makeResponse(480, "Temporarily Unavailable");
    {
      std::lock_guard lk(mu_);
      final_ = withTag(unavailable, tx_->localTag());
    }
    tx_->respond(std::move(unavailable));
    end();
    return fail("the call ended before its answer");
  }
  tx_->respond(std::move(ok));
  watchAck();

  if (offerInAck) {
    Context wait = Context::background();
    {
      std::lock_guard lk(mu_);
      wait = ackWait_;
    }
    wait.wait();
    bool acked;
    {
      std::lock_guard lk(mu_);
      acked = acked_;
    }
    if (!acked) return fail("no ACK with the answer to this side's offer");
    if (core_->options.beforeAckAnswerApplied) core_->options.beforeAckAnswerApplied();
    if (auto err = applyAckAnswer()) {
      (void)bye(Context::background().withTimeout(kByeLimit));
      return err;
    }
  }
  return media;
}

void ServerDialog::watchAck() {
  Context wait = Context::background();
  {
    std::lock_guard lk(mu_);
    wait = ackWait_;
  }
  std::weak_ptr<Dialog> weak = weak_from_this();
  auto sub = wait.onDone([weak] {
    auto self = std::static_pointer_cast<ServerDialog>(weak.lock());
    if (!self || self->ctx_.done()) return;
    {
      std::lock_guard lk(self->mu_);
      if (self->acked_) return;
      self->ackMissed_ = true;
    }
    log::warn("sip: no ACK for the answer to a call; ending it");
    Error err = self->core_->ua->run([self] { (void)self->bye(Context::background().withTimeout(kByeLimit)); });
    if (err) {
      log::warn("sip: the BYE of an unacknowledged call could not be sent", "err", err);
      self->close();
    }
  });
  std::lock_guard lk(mu_);
  ackWatch_ = std::move(sub);
}

bool ServerDialog::endedWithoutAck() const {
  std::lock_guard lk(mu_);
  return ackMissed_;
}

Error ServerDialog::bye(const Context& ctx) {
  bool answered, unacked;
  {
    std::lock_guard lk(mu_);
    answered = final_.has_value();
    // Not once the ACK is overdue (ackWait_ ended while the dialog went on).
    unacked = answered && final_->status() < 300 && !acked_ && !(ackWait_.done() && !ctx_.done());
  }
  if (!answered) return respond(603, "Decline");
  if (unacked) {
    // RFC 3261 15: a BYE sent before the ACK of our 2xx can overtake that 2xx; it waits a little for the ACK.
    Context wait = ctx.withTimeout(kByeAckWait);
    auto onAck = ackSeen_.onDone([wait] { wait.cancel(); });
    wait.wait();
  }
  return Dialog::bye(ctx);
}

}  // namespace tesk::sip
