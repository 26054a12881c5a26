// The table of calls: entry, removal with the next active call, look-ups, and the ring mode.
#include <algorithm>

#include "audio/engine.hpp"
#include "phone/phone.hpp"

namespace tesk::phone {

namespace {
// Active or held counts as established; this decides both the next active call and the ring mode.
bool isEstablished(const std::string& state) { return state == "active" || state == "held"; }
}  // namespace

void Phone::addCall(const std::shared_ptr<Call>& c) {
  std::lock_guard lk(mu_);
  // The counter only grows, so identifiers are never reused: after c1 and c2 are removed, the next
  // call is still c3.
  c->ID = "c" + std::to_string(++seq_);
  calls_[c->ID] = c;
  order_.push_back(c->ID);
  if (line_) {
    callLines_[c->ID] = line_;  // the call keeps the line it starts on
    ++line_->users;
  }
}

void Phone::removeCall(const Call& c) {
  std::shared_ptr<Line> line;
  {
    std::lock_guard lk(mu_);
    calls_.erase(c.ID);
    std::erase(order_, c.ID);
    ringingWaits_.erase(c.ID);
    if (auto it = callLines_.find(c.ID); it != callLines_.end()) {
      line = std::move(it->second);
      callLines_.erase(it);
    }
    if (activeID_ == c.ID) {
      activeID_.clear();
      // The earliest-added call still active or held becomes active; with none, the identifier
      // stays empty.
      for (const auto& id : order_) {
        if (isEstablished(calls_.at(id)->State())) {
          activeID_ = id;
          break;
        }
      }
    }
  }
  // Outside the lock, since leaveLine takes mu_ itself.
  if (line) leaveLine(line);
}

std::shared_ptr<void> Phone::holdLineOf(const std::string& callID) {
  std::shared_ptr<Line> line;
  {
    std::lock_guard lk(mu_);
    auto it = callLines_.find(callID);
    if (it == callLines_.end()) return nullptr;
    line = it->second;
    ++line->users;
  }
  // The handle shares no ownership of the line's storage; destroying its last copy runs leaveLine,
  // so the line keeps a user for as long as the caller holds it.
  return std::shared_ptr<void>(line.get(), [this, line](void*) { leaveLine(line); });
}

void Phone::leaveLine(const std::shared_ptr<Line>& line) {
  {
    std::lock_guard lk(mu_);
    // At zero users, only a line in retired_ is closed; the current line stays open with no calls.
    if (--line->users > 0) return;
    // A replaced line goes with its last user.
    auto it = std::find(retired_.begin(), retired_.end(), line);
    if (it == retired_.end()) return;
    retired_.erase(it);
  }
  closeLine(*line);
  portFreed();
}

std::shared_ptr<Call> Phone::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  // Empty means the active call; an unknown identifier, or an empty one with no active call, gives
  // null.
  auto it = calls_.find(id.empty() ? activeID_ : id);
  return it == calls_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Call>> Phone::list() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Call>> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(calls_.at(id));
  return out;
}

std::string Phone::ActiveID() const {
  std::lock_guard lk(mu_);
  return activeID_;
}

void Phone::setActive(const std::string& id) {
  std::lock_guard lk(mu_);
  activeID_ = id;
}

std::vector<CallInfo> Phone::Calls() const {
  std::vector<CallInfo> out;
  for (const auto& c : list()) out.push_back(c->Info());
  return out;
}

std::vector<std::shared_ptr<Call>> Phone::established() const {
  auto all = list();
  std::erase_if(all, [](const auto& c) { return !isEstablished(c->State()); });
  return all;
}

std::vector<std::shared_ptr<Call>> Phone::ringing() const {
  auto all = list();
  std::erase_if(all, [](const auto& c) { return c->Direction != "in" || c->State() != "ringing"; });
  return all;
}

void Phone::updateRinging() {
  // Serialised, so two updates racing cannot leave the table's mode at the older one's.
  std::lock_guard seq(ringSeq_);
  std::string mode;
  // Only incoming ringing calls count: one ringing with nothing established gives "loud", one
  // ringing beside an active call gives "quiet", and none ringing gives empty.
  if (!ringing().empty()) mode = established().empty() ? "loud" : "quiet";
  {
    std::lock_guard lk(mu_);
    if (mode == ringMode_) return;
    ringMode_ = mode;
    // The mode is kept even without an engine, and at most one job is queued at a time.
    if (!audio_ || ringerPosted_) return;  // a queued job applies the latest mode
    ringerPosted_ = true;
  }
  if (ringer_.post([this] { applyRinging(); })) {
    std::lock_guard lk(mu_);  // the phone is closing: the engine's own closing ends the ringing
    ringerPosted_ = false;
  }
}

void Phone::applyRinging() {
  std::string mode;
  {
    std::lock_guard lk(mu_);
    // Cleared before the mode is read, so an update made after this point queues a new job instead
    // of being lost.
    ringerPosted_ = false;
    mode = ringMode_;
  }
  // engineRings_ holds what the engine was last told, so an unchanged mode is not sent again.
  if (mode == engineRings_) return;
  engineRings_ = mode;
  if (mode.empty()) {
    audio_->StopRinging();
  } else {
    audio_->StartRinging(mode == "quiet");
  }
}

std::string Phone::ringMode() const {
  std::lock_guard lk(mu_);
  return ringMode_;
}

}  // namespace tesk::phone
