// Requests inside an established call's dialog: hold and resume, DTMF, and the digest retry they share.
#include "base/log.hpp"
#include "media/stream.hpp"
#include "phone/in_call_failure.hpp"
#include "phone/in_dialog.hpp"
#include "phone/media_io.hpp"
#include "phone/phone.hpp"
#include "sip/invite_client.hpp"
#include "sip/invite_server.hpp"

namespace tesk::phone {

using namespace std::chrono_literals;

namespace {
constexpr auto kHoldLimit = 10s;
constexpr auto kInfoLimit = 5s;
}  // namespace

std::shared_ptr<sip::Dialog> Call::dialog() const {
  std::lock_guard lk(mu);
  if (g.client) return g.client;
  return g.server;
}

Error Call::hold(bool on) {
  std::string st = State();
  if ((on && st != "active") || (!on && st != "held")) return {};
  Error err;
  auto d = dialog();
  if (d) {
    Context limit = Context::background().withTimeout(kHoldLimit);
    err = on ? d->hold(limit) : d->resume(limit);
    limit.cancel();
  }
  // The far end hung up meanwhile (its 487 or 481 answers our offer): the call's end says it all.
  if (err && d->context().done()) return {};
  if (err) {
    // Told once, by whoever asked: the user's click hears it in its answer, the phone's own holds by event
    // (Phone::holdOthers).
    log::warn("espera", "err", err);
    return inCallFailure(err, on ? "a chamada continua sem espera" : "a chamada continua em espera");
  }
  if (on) {
    closeAudio("held");
  } else {
    setState("active");
    if (State() != "ended") (void)openAudio();  // without sound the call still goes on
  }
  notify();
  return {};
}

void Call::sendDTMF(char digit, const std::string& mode) {
  std::shared_ptr<MediaIO> m;
  {
    std::lock_guard lk(mu);
    if (g.state != "active" || !g.media) return;
    m = g.media;
  }
  // On the phone's task list, so the phone's end waits for digits still on their way.
  std::shared_ptr<media::DtmfWriter> events = mode != "INFO" && m->dtmf ? m->dtmf() : nullptr;
  if (!events) {
    p_.spawn([self = shared_from_this(), digit] { self->sendInfoDTMF(digit); });
    return;
  }
  p_.spawn([events, digit] {
    if (Error err = events->writeDigit(digit)) log::warn("dtmf", "err", err);
  });
}

void Call::sendInfoDTMF(char digit) {
  Context limit = Context::background().withTimeout(kInfoLimit);
  auto response = dialogDo(limit, [digit](const sip::Uri& target) { return infoDTMFRequest(target, digit); });
  limit.cancel();
  Error err = response.error();
  if (!err && (response->status() < 200 || response->status() > 299)) {
    err = Error(ErrorKind::SipStatus, std::to_string(response->status()) + " " + response->reason(), response->status());
  }
  if (err) log::warn("dtmf info", "err", err);
}

std::optional<sip::Uri> Call::remoteTarget() const {
  auto d = dialog();
  if (!d) return std::nullopt;
  return d->remoteContact();
}

Result<sip::Message> Call::dialogDo(const Context& limit, const RequestBuilder& build) {
  auto target = remoteTarget();
  auto d = dialog();
  if (!target || !d) return fail("chamada sem diálogo ativo");
  return d->send(limit, build(*target));
}

}  // namespace tesk::phone
