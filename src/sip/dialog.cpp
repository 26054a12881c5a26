#include "sip/dialog.hpp"

#include <atomic>

#include "base/log.hpp"
#include "base/text.hpp"
#include "media/random.hpp"
#include "sip/dialog_core.hpp"
#include "sip/dialog_late_answers.hpp"
#include "sip/challenge_answers.hpp"
#include "sip/dialog_requests.hpp"
#include "sip/session_body.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;

// Requests this side sends on its own, when nobody waits for them: an ACK, the new offer after a late answer.
constexpr auto kOwnRequestLimit = 10s;
constexpr const char* kReinvitePending = "a re-INVITE is already in progress";
// How long a 487 to our re-INVITE waits for the BYE that a hang-up of the far end sends with it.
constexpr auto kHangupAfterTerminated = 2s;

// RFC 3261 14.1: 2.1 to 4 s for the owner of the Call-ID, 0 to 2 s for the other side, in 10 ms steps.
std::chrono::milliseconds glareWait(bool ownsCallId) {
  const auto steps = static_cast<int>(media::randomU32() % (ownsCallId ? 191 : 201));
  return (ownsCallId ? 2100ms : 0ms) + steps * 10ms;
}

}  // namespace

Dialog::Dialog(std::shared_ptr<DialogCore> core, Context parent)
    : core_(std::move(core)),
      ctx_(parent.withCancel()),
      username_(core_->options.username),
      password_(core_->options.password) {}

Dialog::~Dialog() {
  ctx_.cancel();
  core_->remove(this);
}

bool Dialog::established() const {
  std::lock_guard lk(mu_);
  return state_.has_value();
}

std::optional<Uri> Dialog::remoteContact() const {
  std::lock_guard lk(mu_);
  if (!state_) return std::nullopt;
  return state_->remoteTarget();
}

std::shared_ptr<DialogMedia> Dialog::media() const {
  std::lock_guard lk(mu_);
  return media_;
}

std::string Dialog::callId() const {
  std::lock_guard lk(mu_);
  return state_ ? state_->callId() : std::string();
}

std::string Dialog::localTag() const {
  std::lock_guard lk(mu_);
  return state_ ? state_->localTag() : std::string();
}

std::string Dialog::remoteTag() const {
  std::lock_guard lk(mu_);
  return state_ ? state_->remoteTag() : std::string();
}

void Dialog::establish(DialogState state, std::shared_ptr<DialogMedia> media) {
  std::string callId = state.callId(), local = state.localTag(), remote = state.remoteTag();
  {
    std::lock_guard lk(mu_);
    if (!state_ || state_->remoteTag() != remote) state_ = std::move(state);
    media_ = std::move(media);
    answerPending_ = false;
    early_.clear();
    if (ctx_.done()) return;  // ended by the far end's BYE as the answer was taken in
  }
  core_->add(shared_from_this(), callId, local, remote);
}

void Dialog::confirm(DialogState state) {
  std::string callId = state.callId(), local = state.localTag(), remote = state.remoteTag();
  {
    std::lock_guard lk(mu_);
    if (state_ || ctx_.done()) return;
    state_ = std::move(state);
    answerPending_ = true;
    early_.clear();
  }
  core_->add(shared_from_this(), callId, local, remote);
}

void Dialog::establishEarly(DialogState state) {
  std::string callId = state.callId(), local = state.localTag(), remote = state.remoteTag();
  {
    std::lock_guard lk(mu_);
    if (state_ || ctx_.done() || early_.contains(remote)) return;
    early_.emplace(remote, std::move(state));
  }
  core_->add(shared_from_this(), callId, local, remote);
}

std::optional<DialogState> Dialog::takeEarly(const std::string& remoteTag) {
  std::lock_guard lk(mu_);
  auto it = early_.find(remoteTag);
  if (it == early_.end()) return std::nullopt;
  DialogState s = std::move(it->second);
  early_.erase(it);
  return s;
}

void Dialog::end() {
  ctx_.cancel();
  core_->remove(this);
}

void Dialog::close() {
  end();
  if (auto m = media()) m->close();
}

void Dialog::setCredentials(std::string username, std::string password) {
  if (username.empty()) return;  // the layer's stay
  std::lock_guard lk(mu_);
  username_ = std::move(username);
  password_ = std::move(password);
}

std::pair<std::string, std::string> Dialog::credentials() const {
  std::lock_guard lk(mu_);
  return {username_, password_};
}

std::string Dialog::contactUser() const {
  std::lock_guard lk(mu_);
  if (state_ && !state_->localParty().uri.user.empty()) return state_->localParty().uri.user;
  return core_->ua->config().name;
}

Result<Message> Dialog::newRequestLocked(std::string_view method) {
  if (!state_) return fail("the dialog is not established");
  if (ctx_.done()) return fail("the dialog has ended");
  return state_->newRequest(method);
}

void Dialog::rememberInviteCredentialsLocked(const Message& invite) {
  auto cseq = invite.cseq();
  auto credentials = credentialsOf(invite);
  if (!cseq || credentials.empty()) return;
  credentialedInvite_ = cseq->number;
  inviteCredentials_ = std::move(credentials);
}

Error Dialog::sendAck(const Context& ctx, uint32_t inviteSeq) {
  Result<Message> ack = fail("the dialog is not established");
  {
    std::lock_guard lk(mu_);
    if (state_) ack = state_->ack(inviteSeq);
    // RFC 3261 13.2.2.4: the ACK carries the credentials of the INVITE it acknowledges.
    if (ack && inviteSeq == credentialedInvite_) addCredentials(*ack, inviteCredentials_);
  }
  if (!ack) return ack.error();
  return core_->ua->sendAck(ctx, *ack);
}

Result<Message> Dialog::exchange(const Context& ctx, Message request, bool withContact,
                                 const std::function<void(const Message&)>& onLateAnswer) {
  UserAgent::RequestOptions options;
  if (withContact) options.contactUser = contactUser();
  options.onLateAnswer = onLateAnswer;
  // Each answer is a new request of the dialog (its own CSeq, RFC 3261 22.2) with what the caller put in.
  return sendAnswering(ctx, request, options, [this, &request]() -> Result<Message> {
    Result<Message> again = fail("the dialog is not established");
    {
      std::lock_guard lk(mu_);
      again = newRequestLocked(request.method());
    }
    if (again) copyCallerParts(request, *again);
    return again;
  });
}

Result<Message> Dialog::sendAnswering(const Context& ctx, Message request, const UserAgent::RequestOptions& options,
                                      const std::function<Result<Message>()>& next) {
  UserAgent::RequestOptions sending = options;
  NetAddress to;  // where the request went: the account's server, or someone else whose challenge gets nothing
  sending.onSent = [&to](const NetAddress& a) { to = a; };
  auto response = core_->ua->request(ctx, request, sending);
  auto [user, password] = credentials();
  if (user.empty()) return response;
  ChallengeAnswers answers(core_->options.server, user, password);
  while (response && isChallenge(*response)) {
    auto answering = answers.take(*response, to);
    if (!answering) return answering.error();
    if (!*answering) break;
    auto again = next();
    if (!again) return again.error();
    if (auto err = answers.authorize(*again)) return response;
    if (again->method() == "INVITE") {
      std::lock_guard lk(mu_);
      rememberInviteCredentialsLocked(*again);
    }
    response = core_->ua->request(ctx, *again, sending);
  }
  return response;
}

Result<Message> Dialog::send(const Context& ctx, Message request) {
  Result<Message> built = fail("the dialog is not established");
  {
    std::lock_guard lk(mu_);
    built = newRequestLocked(request.method());
  }
  if (!built) return built.error();
  copyCallerParts(request, *built);
  return exchange(ctx, *built, isTargetRefresh(request.method()));
}

Error Dialog::hold(const Context& ctx) { return reinvite(ctx, media::Direction::SendOnly); }
Error Dialog::resume(const Context& ctx) { return reinvite(ctx, media::Direction::SendRecv); }

Error Dialog::reinvite(const Context& ctx, media::Direction wish) {
  auto late = LateAnswerGate::create();
  bool answered = false;
  int status = 0;
  Error err = offer(ctx, wish, late->sink(), answered, status);
  // Both sides offered at once and each refused the other: the side that made the Call-ID waits longer,
  // so the two retries do not cross again.
  while (status == 491) {
    bool caller;
    {
      std::lock_guard lk(mu_);
      caller = state_ && state_->isCaller();
      glareWait_ = true;
    }
    if (!core_->options.clock->sleep(ctx, glareWait(caller))) {
      // The far end did answer, with 491 each time: that refusal, not the time limit, is the cause.
      std::lock_guard lk(mu_);
      glareWait_ = false;
      break;
    }
    err = offer(ctx, wish, late->sink(), answered, status, true);
  }
  auto realigned = std::make_shared<std::atomic<bool>>(false);
  // Every further 2xx is acknowledged (its ACK may have been lost, RFC 3261 13.2.2.4), also once the call has
  // ended. One that comes after this side gave up (time limit, CANCEL) means the far end took the offer that
  // was withdrawn here.
  late->settle([self = keptForLateAnswers(shared_from_this()), answered, realigned](const Message& r) {
    (void)self->acknowledge(r);
    if (!answered && !realigned->exchange(true)) self->realign();
  });
  return err;
}

Error Dialog::offer(const Context& ctx, media::Direction wish, const std::function<void(const Message&)>& onLateAnswer,
                    bool& answered, int& status, bool retry) {
  status = 0;
  std::shared_ptr<DialogMedia> media;
  Result<Message> request = fail("dialog media is not initialized");
  {
    std::lock_guard lk(mu_);
    if (retry) glareWait_ = false;
    if (!state_ || !media_ || !media_->negotiated()) return fail("dialog media is not initialized");
    if (inviting_ || glareWait_) return fail(ErrorKind::ChangePending, kReinvitePending);
    media = media_;
    auto offer = media->createOffer(wish);
    if (!offer) return offer.error();
    request = newRequestLocked("INVITE");
    if (!request) {
      media->cancelOffer();
      return request.error();
    }
    request->setBody(std::move(*offer), "application/sdp");
    request->appendHeader("Allow", kDialogAllow);
    inviting_ = true;
  }
  auto response = exchange(ctx, *request, true, onLateAnswer);
  {
    std::lock_guard lk(mu_);
    inviting_ = false;
  }
  if (!response) {
    media->cancelOffer();
    return response.error();
  }
  status = response->status();
  if (status < 200 || status >= 300) {
    media->cancelOffer();
    // A far end that hangs up ends the requests it still has open with 487 (RFC 3261 15.1.2). Its BYE is in
    // already or on its way, possibly behind this answer: once it is in, the caller sees the dialog ended.
    if (status == 487) (void)ctx_.waitFor(kHangupAfterTerminated);
    return sipRefusal("re-INVITE", status, response->reason());
  }
  answered = true;
  if (Error err = acknowledge(*response)) {
    // Without its ACK the far end repeats its 2xx and then ends the call (RFC 3261 13.3.1.4), and our later
    // requests would go where the ACK could not: the call ends now, the BYE tried on the same path (it gets
    // through where the route set leads via a proxy).
    media->cancelOffer();
    Error cause = fail(ErrorKind::AnswerUnreachable, "the answer's address could not be reached: " + err.text());
    {
      std::lock_guard lk(mu_);
      endCause_ = cause;
    }
    (void)bye(Context::background().withTimeout(kOwnRequestLimit));
    return cause;
  }
  if (auto err = media->acceptAnswer(sessionDescription(*response))) {
    media->cancelOffer();
    return err;
  }
  {
    std::lock_guard lk(mu_);
    wish_ = wish;
  }
  media->renegotiated();
  return {};
}

Error Dialog::acknowledge(const Message& answer) {
  auto cseq = answer.cseq();
  if (!cseq) return fail("an answer without CSeq");
  {
    std::lock_guard lk(mu_);
    if (state_) state_->refreshTarget(answer);
  }
  // Not on the caller's context: an ACK goes out even when the wait for its answer was given up.
  Error err = sendAck(Context::background().withTimeout(kOwnRequestLimit), cseq->number);
  if (err) log::info("sip: ACK of a re-INVITE failed", "err", err);
  return err;
}

Error Dialog::endCause() const {
  std::lock_guard lk(mu_);
  return endCause_;
}

void Dialog::realign() {
  media::Direction wish;
  {
    std::lock_guard lk(mu_);
    if (ctx_.done() || inviting_) return;  // ended, or a newer offer of ours is on its way anyway
    wish = wish_;
  }
  Context limit = Context::background().withTimeout(kOwnRequestLimit);
  Error err = reinvite(limit, wish);
  if (!err || err.kind() == ErrorKind::ChangePending) return;
  log::warn("sip: the media of a call could not be agreed again; ending it", "err", err);
  (void)bye(limit);
}

Error Dialog::bye(const Context& ctx) {
  Result<Message> request = fail("the dialog is not established");
  {
    std::lock_guard lk(mu_);
    if (byeDone_) {
      request = fail("the dialog has ended");
    } else if (state_) {
      request = state_->newRequest("BYE");
      byeDone_ = request.ok();
    }
  }
  if (!request) return request.error();
  auto response = exchange(ctx, *request, false);
  end();
  if (!response) return response.error();
  if (response->status() >= 300) {
    return sipRefusal("BYE", response->status(), response->reason());
  }
  return {};
}

void Dialog::onRequest(const std::shared_ptr<ServerTransaction>& tx) {
  const Message& req = tx->request();
  const std::string& method = req.method();
  if (method == "ACK") return;  // an ACK of ours to acknowledge is taken by its transaction
  std::optional<bool> earlyCaller;  // set for a request in an early dialog: whether this side called
  {
    std::lock_guard lk(mu_);
    DialogState* early = nullptr;
    if (!state_) {
      auto from = req.from();
      auto it = from ? early_.find(from->tag()) : early_.end();
      if (it != early_.end()) early = &it->second;
    }
    // A far end whose early dialog was not the answered one (another branch of a fork) has none.
    if (!early && (!state_ || !state_->matches(req))) return tx->respond(481, "Call/Transaction Does Not Exist");
    DialogState& dialog = early ? *early : *state_;
    if (dialog.acceptRemoteSeq(req)) return tx->respond(500, "Server Internal Error");
    if (early) {
      if (isTargetRefresh(method)) early->refreshTarget(req);
      earlyCaller = early->isCaller();
    }
  }
  if (earlyCaller) return onEarlyRequest(tx, *earlyCaller);
  if (method == "BYE") {
    {
      std::lock_guard lk(mu_);
      byeDone_ = true;
    }
    tx->respond(200, "OK");
    end();
  } else if (method == "INVITE" || method == "UPDATE") {
    onOffer(tx);
  } else if (method == "INFO") {
    tx->respond(200, "OK");
  } else if (method == "NOTIFY") {
    // Progress of a transfer this side asked for; no other subscription lives in a call.
    auto event = req.header("Event");
    if (event && text::toLower(*event).starts_with("refer")) {
      tx->respond(200, "OK");
    } else {
      tx->respond(489, "Bad Event");
    }
  } else {
    refuseUnserved(*tx);
  }
}

void Dialog::onEarlyRequest(const std::shared_ptr<ServerTransaction>& tx, bool caller) {
  const std::string& method = tx->method();
  SessionBody body;
  if ((method == "UPDATE" || method == "INVITE") && refuseUnreadableBody(*tx, body)) return;
  if (method == "UPDATE" && body.sdp.empty()) {
    // A connected-line update or a session refresh: the call rings on (RFC 3311 5.2).
    Message ok = tx->makeResponse(200, "OK");
    ok.appendHeader("Contact", core_->ua->contact(contactUser()).str());
    ok.appendHeader("Allow", kDialogAllow);
    return tx->respond(std::move(ok));
  }
  if (method == "UPDATE" || method == "INVITE") {
    // The INVITE's offer is still unanswered (answers come only in the 2xx here). Its sender refuses a new
    // offer as crossing its own (491); its receiver asks for it again after the answer (500 with
    // Retry-After, RFC 3311 5.2; RFC 3261 14.2 for a second INVITE).
    if (caller) return tx->respond(491, "Request Pending");
    Message r = tx->makeResponse(500, "Server Internal Error");
    r.appendHeader("Retry-After", std::to_string(media::randomU32() % 11));
    return tx->respond(std::move(r));
  }
  // Only the caller may end an early dialog with a BYE (RFC 3261 15).
  if (method == "BYE" && !caller) {
    {
      std::lock_guard lk(mu_);
      byeDone_ = true;
    }
    tx->respond(200, "OK");
    onEarlyBye();
    return end();
  }
  if (method == "INFO") return tx->respond(200, "OK");
  refuseUnserved(*tx);
}

Error Dialog::applyAckAnswer() {
  std::lock_guard applying(ackAnswerMu_);
  std::optional<std::string> sdp;
  std::shared_ptr<DialogMedia> media;
  {
    std::lock_guard lk(mu_);
    sdp = std::exchange(ackAnswer_, std::nullopt);
    media = media_;
  }
  if (sdp && media) ackAnswerErr_ = media->acceptAnswer(*sdp);
  return ackAnswerErr_;
}

void Dialog::onOffer(const std::shared_ptr<ServerTransaction>& tx) {
  const Message& req = tx->request();
  const bool invite = req.method() == "INVITE";
  SessionBody body;
  if (refuseUnreadableBody(*tx, body)) return;
  // The ACK that came before this request answered our offer: the media takes that answer first.
  if (applyAckAnswer()) return tx->respond(488, "Not Acceptable Here");
  std::shared_ptr<DialogMedia> media;
  {
    std::lock_guard lk(mu_);
    // Our offer awaits its answer: a crossing offer is refused (RFC 3261 14.2, RFC 3311 5.2).
    if ((inviting_ || answerPending_) && (invite || !body.sdp.empty())) return tx->respond(491, "Request Pending");
    media = media_;
  }
  if (!media && (invite || !body.sdp.empty())) return tx->respond(488, "Not Acceptable Here");

  Message ok = tx->makeResponse(200, "OK");
  ok.appendHeader("Contact", core_->ua->contact(contactUser()).str());
  ok.appendHeader("Allow", kDialogAllow);
  bool offerInAck = false;
  if (!body.sdp.empty()) {
    auto answer = media->answerOffer(body.sdp);
    if (!answer) {
      log::info("sip: refused a new offer inside a call", "err", answer.error());
      return tx->respond(488, "Not Acceptable Here");
    }
    ok.setBody(std::move(*answer), "application/sdp");
  } else if (invite) {
    // An INVITE without an offer asks for ours in the 200; the answer comes with the ACK.
    media::Direction wish;
    {
      std::lock_guard lk(mu_);
      wish = wish_;
    }
    auto offer = media->createOffer(wish);
    if (!offer) return tx->respond(500, "Server Internal Error");
    ok.setBody(std::move(*offer), "application/sdp");
    offerInAck = true;
  }
  {
    std::lock_guard lk(mu_);
    if (state_) state_->refreshTarget(req);
  }
  if (invite) {
    std::weak_ptr<DialogMedia> weak = media;
    tx->onAck([weak, offerInAck](const Message& ack) {
      auto m = weak.lock();
      if (!m || !offerInAck) return;
      if (auto err = m->acceptAnswer(sessionDescription(ack))) {
        m->cancelOffer();
        log::info("sip: the answer in an ACK was not usable", "err", err);
        return;
      }
      m->renegotiated();
    });
  }
  tx->respond(std::move(ok));
  if (!offerInAck && !body.sdp.empty()) media->renegotiated();
}

}  // namespace tesk::sip
