#include "sip/invite_client.hpp"

#include <chrono>

#include "base/log.hpp"
#include "sip/challenge_answers.hpp"
#include "sip/dialog_core.hpp"
#include "sip/dialog_late_answers.hpp"
#include "sip/dialog_requests.hpp"
#include "sip/session_body.hpp"

namespace tesk::sip {
namespace {

using namespace std::chrono_literals;

// How long a BYE that this side sends on its own (a refused answer, a late one) may wait for its answer.
constexpr auto kCleanupLimit = 5s;

bool isSuccess(const Message& r) { return r.status() >= 200 && r.status() < 300; }

}  // namespace

std::shared_ptr<ClientDialog> ClientDialog::create(std::shared_ptr<DialogCore> core, Message invite) {
  return std::shared_ptr<ClientDialog>(new ClientDialog(std::move(core), std::move(invite)));
}

ClientDialog::ClientDialog(std::shared_ptr<DialogCore> core, Message invite)
    : Dialog(core, core->alive), invite_(std::move(invite)) {}

void ClientDialog::setDestination(std::string hostPort) { destination_ = std::move(hostPort); }

std::optional<Message> ClientDialog::finalResponse() const {
  std::lock_guard lk(mu_);
  return final_;
}

Result<std::shared_ptr<DialogMedia>> ClientDialog::invite(const Context& ctx, InviteOptions options) {
  auto media = RtpMedia::open(core_->mediaOptions());
  if (!media) return media.error();
  auto answered = inviteWith(ctx, std::move(options), *media);
  if (!answered) (*media)->close();
  return answered;
}

Result<std::shared_ptr<DialogMedia>> ClientDialog::inviteWith(const Context& ctx, InviteOptions options,
                                                              std::shared_ptr<DialogMedia> media) {
  auto late = LateAnswerGate::create();
  auto answered = sendInvite(ctx, options, media, late->sink());
  // A 2xx after our CANCEL, our hang-up or our end of the call is still acknowledged and ended.
  auto self = keptForLateAnswers(std::static_pointer_cast<ClientDialog>(shared_from_this()));
  late->settle([self](const Message& r) { self->onLateAnswer(r); });
  return answered;
}

Result<std::shared_ptr<DialogMedia>> ClientDialog::sendInvite(const Context& ctx, InviteOptions& options,
                                                              const std::shared_ptr<DialogMedia>& media,
                                                              const std::function<void(const Message&)>& onLateAnswer) {
  {
    std::lock_guard lk(mu_);
    if (sent_) return fail("the INVITE of this dialog was sent already");
    sent_ = true;
  }
  setCredentials(options.username, options.password);
  auto offer = media->createOffer(media::Direction::SendRecv);
  if (!offer) return offer.error();
  invite_.setBody(std::move(*offer), "application/sdp");
  for (const auto& h : options.headers) invite_.appendHeader(h.name, h.value);
  if (!invite_.hasHeader("Allow")) invite_.appendHeader("Allow", kDialogAllow);

  UserAgent::RequestOptions ro;
  ro.destination = destination_;
  auto from = invite_.from();
  ro.contactUser = from && !from->uri.user.empty() ? from->uri.user : core_->ua->config().name;
  std::string earlySdp;
  ro.onProvisional = [&](const Message& r) {
    if (auto sdp = sessionDescription(r); !sdp.empty()) earlySdp = std::move(sdp);
    if (options.onResponse) options.onResponse(r);
  };
  std::weak_ptr<Dialog> weak = weak_from_this();
  ro.onTaken = [weak, ctx](const Message& sent, const Message& r) {
    if (auto self = std::static_pointer_cast<ClientDialog>(weak.lock())) self->onTaken(ctx, sent, r);
  };
  ro.onLateAnswer = onLateAnswer;

  NetAddress to;  // the INVITE's next hop: the account's server, or someone else whose challenge gets nothing
  ro.onSent = [&to](const NetAddress& a) { to = a; };
  // The INVITE's own credentials, else the layer's.
  auto [user, password] = credentials();
  ChallengeAnswers answers(core_->options.server, user, password);
  Result<Message> response = fail("INVITE not sent");
  for (;;) {
    response = core_->ua->request(ctx, invite_, ro);
    if (!response) break;
    if (options.onResponse) options.onResponse(*response);
    if (user.empty() || !isChallenge(*response)) break;
    auto answering = answers.take(*response, to);
    if (!answering) {
      response = answering.error();
      break;
    }
    if (!*answering) break;
    auto cseq = invite_.cseq();
    if (cseq) invite_.setHeader("CSeq", CSeq{cseq->number + 1, "INVITE"}.str());
    if (answers.authorize(invite_)) break;
  }
  if (!response) {
    end();
    return response.error();
  }
  {
    std::lock_guard lk(mu_);
    final_ = *response;
    rememberInviteCredentialsLocked(invite_);
  }
  if (!isSuccess(*response)) {
    end();
    return sipRefusal("INVITE", response->status(), response->reason());
  }
  if (ctx.done()) {
    // The answer came as the caller gave up: the call is not wanted any more.
    bool confirmed = false;
    {
      std::lock_guard lk(mu_);
      auto to = response->to();
      confirmed = state_ && to && state_->remoteTag() == to->tag();
      if (to && !confirmed) dropped_.insert(to->tag());
    }
    if (confirmed) {
      // The dialog was opened as the answer came in: it is ended as such, so that it is ended once.
      Context cleanup = Context::background().withTimeout(kCleanupLimit);
      (void)bye(cleanup);  // the ACK first
    } else {
      dropAnswered(*response, true);
    }
    end();
    return ctx.err();
  }
  auto state = DialogState::asCaller(invite_, *response);
  if (!state) {
    end();
    return state.error().wrap("INVITE: unusable answer");
  }
  establish(std::move(*state), media);
  std::string sdp = sessionDescription(*response);
  if (sdp.empty()) sdp = std::move(earlySdp);
  if (auto err = media->acceptAnswer(sdp)) {
    // Refused after the fact: acknowledge the answer and end the call at once.
    Context cleanup = Context::background().withTimeout(kCleanupLimit);
    (void)ack(cleanup);
    (void)bye(cleanup);
    return fail("INVITE answer refused, 488 Not Acceptable Here: " + err.text());
  }
  return media;
}

void ClientDialog::onTaken(const Context& ctx, const Message& sent, const Message& response) {
  const int status = response.status();
  // A To tag opens an early dialog, a 2xx the confirmed one; the far end's next request may already be on
  // its way in. An answer nobody waits for any more opens nothing (it is dropped when it comes through).
  if (status <= 100 || status >= 300 || ctx.done()) return;
  auto state = DialogState::asCaller(sent, response);
  if (!state) return;
  if (status < 200) {
    establishEarly(std::move(*state));
  } else {
    confirm(std::move(*state));
  }
}

Error ClientDialog::ack(const Context& ctx) {
  uint32_t seq = 0;
  {
    std::lock_guard lk(mu_);
    // A confirmed dialog means a 2xx was taken in, even where its INVITE's caller has not seen it yet.
    if (!state_) return fail("no answer to acknowledge");
    auto cseq = invite_.cseq();
    if (!cseq) return cseq.error();
    seq = cseq->number;
  }
  return ackOnce(ctx, seq);
}

Error ClientDialog::ackOnce(const Context& ctx, uint32_t inviteSeq) {
  std::lock_guard lk(ackMu_);
  if (!ackResult_) ackResult_ = sendAck(ctx, inviteSeq);
  return *ackResult_;
}

Error ClientDialog::bye(const Context& ctx) {
  (void)ack(ctx);
  return Dialog::bye(ctx);
}

void ClientDialog::onLateAnswer(const Message& response) {
  auto to = response.to();
  auto cseq = response.cseq();
  if (!to || !cseq) return;
  bool ours = false, first = false;
  {
    std::lock_guard lk(mu_);
    ours = state_ && to->tag() == state_->remoteTag();
    if (!ours) first = dropped_.insert(to->tag()).second;
  }
  if (ours) {
    if (auto err = sendAck(Context::background().withTimeout(kCleanupLimit), cseq->number)) {
      log::debug("sip: ACK of a repeated answer failed", "err", err);
    }
    return;
  }
  dropAnswered(response, first);
}

void ClientDialog::dropAnswered(const Message& response, bool endIt) {
  auto state = DialogState::asCaller(invite_, response);
  if (!state) return;
  Context cleanup = Context::background().withTimeout(kCleanupLimit);
  if (auto ack = state->ack(response.cseq() ? response.cseq()->number : 1)) {
    addCredentials(*ack, credentialsOf(invite_));
    (void)core_->ua->sendAck(cleanup, *ack);
  }
  if (!endIt) return;
  auto bye = state->newRequest("BYE");
  if (!bye) return;
  auto r = sendAnswering(cleanup, *bye, {}, [&state] { return state->newRequest("BYE"); });
  if (!r) log::debug("sip: BYE of an unwanted answer failed", "err", r.error());
}

}  // namespace tesk::sip
