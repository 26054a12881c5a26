// Outgoing calls: dialling and pickup, the INVITE with its provisional responses, and the failed call's end.
#include <atomic>
#include <thread>

#include "audio/engine.hpp"
#include "base/log.hpp"
#include "media/webrtc/webrtc_media.hpp"
#include "phone/human_cause.hpp"
#include "phone/outgoing_rules.hpp"
#include "phone/phone.hpp"
#include "phone/server_address.hpp"
#include "phone/target_uri.hpp"
#include "phone/user_agent.hpp"
#include "sip/dialog_layer.hpp"
#include "sip/invite_client.hpp"

namespace tesk::phone {

namespace {
// The INVITE's time limit, counted on the phone's clock so that tests can move it on. Its context ends
// with "context canceled" either way; explain() tells the expiry apart, for the cause table.
class DialLimit {
 public:
  DialLimit(Clock& clock, Clock::duration d)
      : timer_([this, &clock, until = clock.now() + d] {
          if (clock.waitUntil(ctx_, until)) {
            expired_ = true;
            ctx_.cancel();
          }
        }) {}
  ~DialLimit() { ctx_.cancel(); }
  DialLimit(const DialLimit&) = delete;
  DialLimit& operator=(const DialLimit&) = delete;

  const Context& context() const { return ctx_; }
  Error explain(const Error& err) const { return expired_ ? fail(ErrorKind::NoAnswer, kDeadlineExceeded) : err; }

 private:
  Context ctx_ = Context::background().withCancel();
  std::atomic<bool> expired_{false};
  std::jthread timer_;  // last: it starts once the members it uses exist, and is joined first
};
}  // namespace

std::shared_ptr<sip::DialogLayer> Phone::registeredLayer() const {
  std::lock_guard lk(mu_);
  if (!dg_ || status_.State != "online") return nullptr;
  return dg_;
}

Result<std::string> Phone::Dial(const std::string& target) {
  auto dg = registeredLayer();
  if (!dg) return fail(std::string(kNotRegistered));
  auto uri = targetURI(target, settings());
  if (!uri) return uri.error();
  return dialURI(dg, *uri, "");
}

Result<std::string> Phone::Pickup(const std::string& extension) {
  auto dg = registeredLayer();
  if (!dg) return fail(std::string(kNotRegistered));
  auto t = pickupTarget(extension, settings());
  if (!t) return t.error();
  return dialURI(dg, t->uri, t->name);
}

std::string Phone::dialURI(std::shared_ptr<sip::DialogLayer> dg, const sip::Uri& uri, const std::string& name) {
  holdOthers(nullptr);
  auto c = Call::create(*this, "out", numberOf(uri), name);
  c->setState("calling");
  addCall(c);
  setActive(c->ID);
  if (audio_) audio_->StartRingback();
  emit("call", c->Info());
  // The phone's teardown takes the call off the table while its task may still acknowledge and end an answer.
  Error err = tasks_.spawn([c, dg = std::move(dg), uri, line = holdLineOf(c->ID)]() mutable {
    c->dial(*dg, uri);
    line.reset();
  });
  if (err) c->dialFailed(err);
  return c->ID;
}

void Call::dial(sip::DialogLayer& dg, const sip::Uri& target) {
  const config::Account acct = p_.settings().Account;
  auto created = dg.newClientDialog(target);
  if (!created) {
    {
      std::lock_guard lk(mu);
      g.cause = humanCause(created.error());
    }
    finish("error");
    return;
  }
  std::shared_ptr<sip::ClientDialog> client = *created;
  {
    std::lock_guard lk(mu);
    g.client = client;
  }
  sip::NameAddr from;
  from.displayName = acct.DisplayName;
  from.uri = sip::Uri::sip(acct.Username, domainHost(acct.Domain));
  from.params.set("tag", newFromTag());
  client->request().setHeader("From", from.str());
  if (std::string dest = outboundDestination(acct); !dest.empty()) client->setDestination(dest);

  DialLimit limit(p_.clock(), dialTimeLimit(acct));
  bool hungUp;
  {
    std::lock_guard lk(mu);
    g.cancelDial = [ctx = limit.context()] { ctx.cancel(); };
    hungUp = g.rejected;
  }
  // A hang-up that came before the cancel was in place is honoured here: nothing goes on the wire.
  if (hungUp) {
    dialFailed(fail(ErrorKind::Canceled, kContextCanceled));
    return;
  }

  sip::InviteOptions opts;
  opts.onResponse = [this](const sip::Message& r) { onInviteResponse(r); };
  opts.username = acct.AuthUsername.empty() ? acct.Username : acct.AuthUsername;
  opts.password = acct.Password;
  opts.headers.push_back({"User-Agent", userAgentHeader(acct.UserAgent)});
  opts.earlyMedia = false;

  Error err = connect(*client, limit.context(), opts, acct.MediaEncryption == "webrtc");
  if (err) {
    if (letGo()) endAnswered(*client);  // the hang-up crossed the answer: nothing when none came
    // An answer that came within the limit is judged by what became of it, not by the limit.
    dialFailed(err.kind() == ErrorKind::AnswerUnreachable ? err : limit.explain(err));
    return;
  }
  run(client->context());
}

// Not within the INVITE's limit: a hang-up that cancelled it as the answer came must not keep the answer
// unacknowledged. An ACK that cannot go out (the answer's Contact cannot be reached) leaves the far end in
// the call: a BYE is tried the same way, which gets through where the route set leads via a proxy.
Error Call::acknowledge(sip::ClientDialog& client) {
  Context own = Context::background().withTimeout(std::chrono::seconds(5));
  Error err = client.ack(own);
  own.cancel();
  if (!err) return {};
  endAnswered(client);
  return fail(ErrorKind::AnswerUnreachable, "the answer's address could not be reached: " + err.text());
}

Error Call::connect(sip::ClientDialog& client, const Context& limit, const sip::InviteOptions& opts, bool webrtc) {
  if (webrtc) {
    auto media = media::webrtc::WebRtcMedia::open({.codecs = p_.codecs(), .iceUrls = iceURLs()});
    if (!media) return media.error();
    auto answered = client.inviteWith(limit, opts, *media);
    if (!answered) {
      // Unless the dialog took it over, nothing else would end its ICE agent.
      (*media)->close();
      return answered.error();
    }
    if (Error err = acknowledge(client)) return err;
    return setWebrtcMedia(*answered);
  }
  auto answered = client.invite(limit, opts);
  if (!answered) return answered.error();
  if (Error err = acknowledge(client)) return err;
  return setDialogMedia(*answered);
}

void Call::onInviteResponse(const sip::Message& r) {
  int st = r.status();
  if (st != 180 && st != 183) return;
  if (changeState("calling", "early")) notify();
  if (st == 183 && !r.body().empty()) {
    if (auto* engine = p_.engine()) engine->StopRingback();
  }
}

void Call::dialFailed(const Error& err) {
  bool hungUp;
  {
    std::lock_guard lk(mu);
    hungUp = g.rejected || err.kind() == ErrorKind::Canceled;
    g.cause = hungUp ? std::string() : humanCause(err);
  }
  // The user reads a short cause; what happened is kept in the log.
  if (!hungUp) log::warn("chamada não completada", "numero", Number, "err", err);
  finish("failed");
}

}  // namespace tesk::phone
