// Incoming INVITE dialogs from the first request to the call's end, and the user's answer or refusal.
#include <atomic>
#include <thread>

#include "audio/engine.hpp"
#include "base/log.hpp"
#include "phone/incoming_rules.hpp"
#include "phone/phone.hpp"
#include "sip/invite_server.hpp"

namespace tesk::phone {

void Phone::handleIncoming(std::shared_ptr<sip::ServerDialog> dialog) {
  const config::Settings s = settings();
  const sip::Message& invite = dialog->request();
  Caller who = callerOf(invite);
  auto c = Call::create(*this, "in", who.number, who.name);
  bool autoRequested = asksAutoAnswer(invite);
  {
    std::lock_guard lk(c->mu);
    c->g.webrtc = isWebrtcOffer(invite.body());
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

  dialog->respond(100, "Trying");
  dialog->respond(180, "Ringing");
  c->setState("ringing");
  addCall(c);
  // One count decides both the beep and the auto-answer; the new call is not established.
  plan = planIncoming(s.Calls, established().size(), autoRequested);
  updateRinging();
  emit("incoming", c->InfoWith({{"waiting", plan.waiting}}));

  if (plan.autoAnswerAfter) {
    // Bound to its call: a call that ended before the delay is not answered, nor is any other one.
    tasks_.spawn([this, c, after = *plan.autoAnswerAfter] {
      if (clock_.sleep(c->done(), after)) Answer(c->ID);
    });
  }

  // The first of: the no-answer time, the caller's CANCEL (the dialog's end), the user's decision.
  Context wait = dialog->context().withCancel();
  std::atomic<bool> timedOut{false};
  std::thread timer([&, until = clock_.now() + noAnswerTime(s.Account)] {
    if (clock_.waitUntil(wait, until)) {
      timedOut = true;
      wait.cancel();
    }
  });
  std::optional<std::string> decision = c->decision.take(wait);
  wait.cancel();
  timer.join();

  if (!decision) {
    if (timedOut && !dialog->context().done()) {
      dialog->respond(480, "Temporarily Unavailable");
      {
        std::lock_guard lk(c->mu);
        c->g.missed = true;
      }
      c->finish("timeout");
      return;
    }
    {
      std::lock_guard lk(c->mu);
      c->g.missed = !c->g.rejected;
    }
    c->finish("cancel");
    return;
  }
  if (*decision != "answer") {
    dialog->respond(486, "Busy Here");
    {
      std::lock_guard lk(c->mu);
      c->g.rejected = true;
    }
    c->finish("rejected");
    return;
  }
  if (Error err = c->answerMedia(*dialog)) {
    log::error("atender", "err", err);
    emit("error", "Falha ao atender: " + err.text());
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
  if (!c || c->Direction != "in" || c->State() != "ringing") return fail("nenhuma chamada tocando");
  if (settings().Calls.HoldOthersOnAnswer) holdOthers(c.get());
  c->setState("answering");
  updateRinging();
  c->decision.offer("answer");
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
    c->decision.offer("reject");
  } else {
    c->Hangup();
  }
}

}  // namespace tesk::phone
