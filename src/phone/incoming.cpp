// Incoming INVITE dialogs: the offer to the user, the one outcome of the ringing (answer, refusal, no
// answer, the caller's CANCEL), and the answered call's task.
#include "audio/engine.hpp"
#include "base/log.hpp"
#include "base/log_throttle.hpp"
#include "base/user_error_text.hpp"
#include "phone/human_cause.hpp"
#include "phone/incoming_rules.hpp"
#include "phone/phone.hpp"
#include "sip/invite_server.hpp"

namespace tesk::phone {

namespace {
log::Throttle& refusalLog() {
  static log::Throttle t(std::chrono::seconds(10));
  return t;
}

// The user is told why in Portuguese; the log keeps the error itself. A failure of the system (out of
// descriptors or memory) has its own sentence, which says what to do.
std::string answerFailure(const Error& err) {
  log::error("atender", "err", err);
  return "Falha ao atender: " + (err.kind() == ErrorKind::System ? userErrorText(err) : humanCause(err));
}
}  // namespace

// The timers and the CANCEL watch of a ringing call; settling takes them out and cancels them.
struct Phone::RingingWait {
  TimerQueue::Id noAnswer = 0;
  TimerQueue::Id autoAnswer = 0;  // under the phone lock once the call is in the table
  Context::Subscription cancelWatch;
};

std::function<void(std::shared_ptr<sip::ServerDialog>)> Phone::incomingHandler(const std::shared_ptr<Line>& line) {
  return [this, gate = gate_, weak = std::weak_ptr<Line>(line)](std::shared_ptr<sip::ServerDialog> d) {
    auto pass = gate->enter();
    if (!pass) return;  // the phone is going away; the unanswered dialog answers 480 as it goes
    auto l = weak.lock();
    if (!l || l->retired) {
      d->respond(480, "Temporarily Unavailable");
      return;
    }
    handleIncoming(std::move(d));
  };
}

void Phone::handleIncoming(std::shared_ptr<sip::ServerDialog> dialog) {
  const config::Settings s = settings();
  const sip::Message& invite = dialog->request();
  Caller who = callerOf(invite);
  auto c = Call::create(*this, "in", who.number, who.name);
  bool autoRequested = asksAutoAnswer(invite);
  {
    std::lock_guard lk(c->mu);
    c->g.webrtc = isWebrtcOffer(dialog->offer());
    c->g.server = dialog;
  }

  IncomingPlan plan = planIncoming(s.Calls, established().size(), autoRequested);
  if (plan.refused()) {
    dialog->respond(plan.refuseStatus, plan.refuseReason);
    {
      std::lock_guard lk(c->mu);
      c->g.rejected = true;
      c->g.dnd = plan.dnd;
    }
    addCall(c);
    c->finish(plan.endReason);
    return;
  }

  // An offer this account's media can never answer is refused before it rings, not after the user answers.
  if (Error why = c->checkOffer(*dialog)) {
    log::warn("chamada recusada: mídia incompatível", "de", who.number, "err", why);
    dialog->respond(488, "Not Acceptable Here");
    {
      std::lock_guard lk(c->mu);
      c->g.cause = std::string(kMediaMismatch);
    }
    addCall(c);
    c->finish("error");
    return;
  }

  // The transaction layer has answered 100 Trying already. A call that cannot be timed is refused before
  // anyone sees it.
  c->setState("ringing");
  std::weak_ptr<Call> weak = c;
  auto wait = std::make_shared<RingingWait>();
  wait->noAnswer = timers_.after(noAnswerTime(s.Account), [this, weak] {
    if (auto call = weak.lock()) settleIncoming(call, "timeout");
  });
  if (!wait->noAnswer) {
    log::error("chamada recusada: sem temporizador");
    dialog->respond(500, "Server Internal Error");
    return;
  }
  if (!admitRinging(c, wait)) {
    timers_.cancel(wait->noAnswer);
    if (auto held = refusalLog().pass()) {
      log::warn("chamada recusada: muitas chamadas tocando", "de", who.number, "omitidos", std::to_string(*held));
    }
    dialog->respond(486, "Busy Here");
    return;
  }
  // The caller's CANCEL ends the dialog's context, on the SIP stack's own thread: the outcome is settled
  // on the timer thread instead.
  auto watch = dialog->context().onDone([this, gate = gate_, weak] {
    auto pass = gate->enter();
    if (!pass) return;
    timers_.after(Clock::duration::zero(), [this, weak] {
      if (auto call = weak.lock()) settleIncoming(call, "cancel");
    });
  });
  {
    std::lock_guard lk(mu_);
    wait->cancelWatch = std::move(watch);
  }

  dialog->respond(180, "Ringing");
  // One count decides both the beep and the auto-answer; the new call is not established.
  plan = planIncoming(s.Calls, established().size(), autoRequested);
  updateRinging();
  emit("incoming", c->InfoWith({{"waiting", plan.waiting}}));

  if (plan.autoAnswerAfter) {
    // Bound to its call: a call that ended before the delay is not answered, nor is any other one.
    auto id = timers_.after(*plan.autoAnswerAfter, [this, weak] {
      auto call = weak.lock();
      if (call && !call->done().done()) (void)Answer(call->ID);
    });
    std::lock_guard lk(mu_);
    wait->autoAnswer = id;
  }
}

bool Phone::admitRinging(const std::shared_ptr<Call>& c, const std::shared_ptr<RingingWait>& wait) {
  {
    std::lock_guard lk(mu_);
    size_t ringingNow = 0;
    for (const auto& [id, other] : calls_) {
      if (other->Direction == "in" && other->State() == "ringing") ++ringingNow;
    }
    if (ringingNow >= kMaxRingingCalls) return false;
  }
  addCall(c);
  std::lock_guard lk(mu_);
  ringingWaits_[c->ID] = wait;
  return true;
}

void Phone::settleIncoming(const std::shared_ptr<Call>& c, const std::string& outcome) {
  if (!c->decision.offer(outcome)) return;  // settled already
  std::shared_ptr<RingingWait> wait;
  Context::Subscription watch;
  {
    std::lock_guard lk(mu_);
    if (auto it = ringingWaits_.find(c->ID); it != ringingWaits_.end()) {
      wait = std::move(it->second);
      ringingWaits_.erase(it);
      watch = std::move(wait->cancelWatch);
    }
  }
  if (wait) {
    timers_.cancel(wait->noAnswer);
    timers_.cancel(wait->autoAnswer);
  }
  watch.reset();

  std::shared_ptr<sip::ServerDialog> dialog;
  {
    std::lock_guard lk(c->mu);
    dialog = c->g.server;
  }
  if (!dialog) return;
  if (outcome == "answer") {
    // The answer may still be sending when the call leaves the table (the phone closing under it).
    Error err = tasks_.spawn([this, c, dialog, line = holdLineOf(c->ID)]() mutable {
      answerIncoming(c, dialog);
      line.reset();
    });
    if (!err) return;
    emit("error", answerFailure(err));
    dialog->respond(500, "Server Internal Error");
    c->finish("error");
  } else if (outcome == "reject") {
    dialog->respond(486, "Busy Here");
    {
      std::lock_guard lk(c->mu);
      c->g.rejected = true;
    }
    c->finish("rejected");
  } else if (outcome == "timeout" && !dialog->context().done()) {
    dialog->respond(480, "Temporarily Unavailable");
    {
      std::lock_guard lk(c->mu);
      c->g.missed = true;
    }
    c->finish("timeout");
  } else {
    {
      std::lock_guard lk(c->mu);
      c->g.missed = !c->g.rejected;
    }
    c->finish("cancel");
  }
}

void Phone::answerIncoming(const std::shared_ptr<Call>& c, const std::shared_ptr<sip::ServerDialog>& dialog) {
  if (opts_.beforeAnswer) opts_.beforeAnswer(c->ID);
  if (Error err = c->answerMedia(*dialog)) {
    if (life_.done()) {
      // The phone is closing under the answer: the caller hears what every ringing caller hears then,
      // unless the teardown has told it already.
      (void)dialog->respond(480, "Temporarily Unavailable");
      c->finish("ended");
      return;
    }
    bool refused;
    {
      std::lock_guard lk(c->mu);
      refused = c->g.rejected || c->g.state == "ended";
    }
    if (refused) {
      // Refused or hung up while the answer was being made: the hang-up has answered the caller.
      c->finish("hangup");
      return;
    }
    emit("error", answerFailure(err));
    dialog->respond(488, "Not Acceptable Here");
    c->finish("error");
    return;
  }
  c->run(dialog->context());
}

// The call an answer or refusal is meant for: the named one, but a ringing call wins over a non-ringing
// active call when no identifier is given, or when the named one is gone.
std::shared_ptr<Call> Phone::ringingChoice(const std::string& id) const {
  auto c = get(id);
  bool ringingIn = c && c->Direction == "in" && c->State() == "ringing";
  if ((id.empty() && !ringingIn) || !c) {
    auto r = ringing();
    if (!r.empty()) return r.front();
  }
  return c;
}

Error Phone::Answer(const std::string& id) {
  auto c = ringingChoice(id);
  // One step from "ringing" to "answering": of two answers only one finds the call ringing.
  if (!c || c->Direction != "in" || !c->changeState("ringing", "answering")) return fail("nenhuma chamada tocando");
  if (settings().Calls.HoldOthersOnAnswer) holdOthers(c.get());
  updateRinging();
  settleIncoming(c, "answer");
  return {};
}

void Phone::Reject(const std::string& id) {
  auto c = ringingChoice(id);
  if (!c) return;
  {
    std::lock_guard lk(c->mu);
    c->g.rejected = true;
  }
  if (c->State() == "ringing") {
    settleIncoming(c, "reject");
  } else {
    c->Hangup();
  }
}

}  // namespace tesk::phone
