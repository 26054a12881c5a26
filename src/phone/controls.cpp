// The phone's operations on existing calls, each choosing its call by identifier (empty: the active call).
#include <cctype>

#include "audio/engine.hpp"
#include "base/user_error_text.hpp"
#include "phone/phone.hpp"
#include "phone/target_uri.hpp"

namespace tesk::phone {

void Phone::holdOthers(const Call* spare) {
  // Nobody asked for these holds, so nobody hears their failure but through the event.
  for (const auto& c : established()) {
    // Only active calls are put on hold; held ones and spare are left alone.
    if (c.get() == spare || c->State() != "active") continue;
    if (Error err = c->hold(true)) emit("error", "Falha ao colocar em espera: " + userErrorText(err));
  }
}

void Phone::Hangup(const std::string& id) {
  auto c = get(id);
  // With no call for the identifier, a ringing call with nothing established is rejected rather
  // than hung up; otherwise the first listed call is hung up.
  if (!c) {
    auto r = ringing();
    if (!r.empty() && established().empty()) {
      Reject(r.front()->ID);
      return;
    }
    auto all = list();
    if (all.empty()) return;
    c = all.front();
  }
  c->Hangup();
}

void Phone::ToggleMute(const std::string& id) {
  if (auto c = get(id)) c->setMuted(!c->Info().Muted);
}

Error Phone::ToggleHold(const std::string& id) {
  auto c = get(id);
  if (!c) return {};
  if (c->State() == "held") {
    // Resuming first holds every other active call, so no other call stays active beside it.
    holdOthers(c.get());
    setActive(c->ID);
    return c->hold(false);
  }
  return c->hold(true);
}

Error Phone::SwitchTo(const std::string& id) {
  auto c = get(id);
  if (!c) return {};
  // A held call is resumed through ToggleHold; any other call just becomes the active one, and the
  // event tells of the change.
  if (c->State() == "held") return ToggleHold(c->ID);
  setActive(c->ID);
  emit("call", c->Info());
  return {};
}

void Phone::SendDTMF(const std::string& key, const std::string& id) {
  if (key.empty()) return;
  auto c = get(id);
  // Only the first character is sent, upper-cased, so "a" goes out as 'A'; the local tone plays
  // even with no call.
  char digit = static_cast<char>(std::toupper(static_cast<unsigned char>(key.front())));
  if (audio_) audio_->DTMFTone(std::string(1, digit), c != nullptr);
  if (c) c->sendDTMF(digit, settings().Calls.DTMFMode);
}

Error Phone::Transfer(const std::string& target, const std::string& id) {
  auto c = get(id);
  if (!c) return fail("sem chamada ativa");
  auto uri = targetURI(target, settings());
  if (!uri) return uri.error();
  return c->refer(*uri);
}

Error Phone::AttendedTransfer(const std::string& id, const std::string& consultationID) {
  auto c = get(id);
  auto consultation = get(consultationID);
  // Two empty identifiers both resolve to the active call, so passing the same call twice is
  // refused.
  if (!c || !consultation || c == consultation) return fail("escolha duas chamadas diferentes");
  return c->attendedTransfer(*consultation);
}

}  // namespace tesk::phone
