#include "sip/invite_client.hpp"

#include <chrono>

#include "base/log.hpp"
#include "sip/dialog_core.hpp"
#include "sip/dialog_requests.hpp"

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
  auto media = RtpMedia::open(core_->mediaOptions(core_->media.codecs));
  if (!media) return media.error();
  auto answered = inviteWith(ctx, std::move(options), *media);
  if (!answered) (*media)->close();
  return answered;
}

Result<std::shared_ptr<DialogMedia>> ClientDialog::inviteWith(const Context& ctx, InviteOptions options,
                                                              std::shared_ptr<DialogMedia> media) {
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
    if (!r.body().empty()) earlySdp = r.body();
    if (options.onResponse) options.onResponse(r);
  };
  std::weak_ptr<Dialog> weak = weak_from_this();
  ro.onLateAnswer = [weak](const Message& r) {
    if (auto self = std::static_pointer_cast<ClientDialog>(weak.lock())) self->onLateAnswer(r);
  };

  Result<Message> response = fail("INVITE not sent");
  for (bool challenged = false;;) {
    response = core_->ua->request(ctx, invite_, ro);
    if (!response) break;
    if (options.onResponse) options.onResponse(*response);
    if (challenged || !isChallenge(*response) || options.username.empty()) break;
    challenged = true;
    invite_.removeHeader("Authorization");
    invite_.removeHeader("Proxy-Authorization");
    auto cseq = invite_.cseq();
    if (cseq) invite_.setHeader("CSeq", CSeq{cseq->number + 1, "INVITE"}.str());
    if (answerChallenge(*response, invite_, options.username, options.password)) break;
  }
  if (!response) {
    {
      std::lock_guard lk(mu_);
      abandoned_ = true;
    }
    end();
    return response.error();
  }
  {
    std::lock_guard lk(mu_);
    final_ = *response;
  }
  if (!isSuccess(*response)) {
    end();
    return fail("INVITE: " + std::to_string(response->status()) + " " + response->reason());
  }
  if (ctx.done()) {
    // The answer came as the caller gave up: the call is not wanted any more.
    {
      std::lock_guard lk(mu_);
      abandoned_ = true;
    }
    dropAnswered(*response);
    end();
    return ctx.err();
  }
  auto state = DialogState::asCaller(invite_, *response);
  if (!state) {
    end();
    return state.error().wrap("INVITE: unusable answer");
  }
  establish(std::move(*state), media);
  const std::string& sdp = response->body().empty() ? earlySdp : response->body();
  if (auto err = media->acceptAnswer(sdp)) {
    // Refused after the fact: acknowledge the answer and end the call at once.
    Context cleanup = Context::background().withTimeout(kCleanupLimit);
    (void)ack(cleanup);
    (void)bye(cleanup);
    return fail("INVITE answer refused, 488 Not Acceptable Here: " + err.text());
  }
  return media;
}

Error ClientDialog::ack(const Context& ctx) {
  uint32_t seq = 0;
  {
    std::lock_guard lk(mu_);
    if (!final_ || !isSuccess(*final_) || !state_) return fail("no answer to acknowledge");
    auto cseq = invite_.cseq();
    if (!cseq) return cseq.error();
    seq = cseq->number;
  }
  if (auto err = sendAck(ctx, seq)) return err;
  std::lock_guard lk(mu_);
  acked_ = true;
  return {};
}

void ClientDialog::onLateAnswer(const Message& response) {
  bool again = false, drop = false;
  {
    std::lock_guard lk(mu_);
    auto to = response.to();
    bool ours = state_ && to && to->tag() == state_->remoteTag();
    again = ours && acked_;
    drop = !ours && (abandoned_ || state_.has_value());
  }
  if (again) {
    if (auto cseq = response.cseq()) (void)sendAck(Context::background().withTimeout(kCleanupLimit), cseq->number);
  } else if (drop) {
    dropAnswered(response);
  }
}

void ClientDialog::dropAnswered(const Message& response) {
  auto state = DialogState::asCaller(invite_, response);
  if (!state) return;
  Context cleanup = Context::background().withTimeout(kCleanupLimit);
  if (auto ack = state->ack(response.cseq() ? response.cseq()->number : 1)) {
    (void)core_->ua->sendAck(cleanup, *ack);
  }
  auto bye = state->newRequest("BYE");
  if (!bye) return;
  auto r = core_->ua->request(cleanup, *bye);
  if (!r) log::debug("sip: BYE of an unwanted answer failed", "err", r.error());
}

}  // namespace tesk::sip
