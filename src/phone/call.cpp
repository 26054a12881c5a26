/*
 * Creates calls and keeps their guarded state: snapshots for events, state changes that never
 * leave "ended", mute, and the media handle. Each accessor holds mu only for a short copy or
 * write. notify takes its snapshot, which releases the lock, before the phone emits.
 */
#include "phone/call.hpp"

#include <cctype>

#include "audio/stream.hpp"
#include "audio/queued_recorder.hpp"
#include "phone/media_io.hpp"
#include "phone/phone.hpp"
#include "phone/rx_stats.hpp"
#include "sip/invite_client.hpp"
#include "sip/invite_server.hpp"

namespace tesk::phone {

// The constructor is private, so the shared_ptr is built from new rather than make_shared.
std::shared_ptr<Call> Call::create(Phone& p, std::string direction, std::string number, std::string name) {
  return std::shared_ptr<Call>(new Call(p, std::move(direction), std::move(number), std::move(name)));
}

Call::Call(Phone& p, std::string direction, std::string number, std::string name)
    : Direction(std::move(direction)), Number(std::move(number)), Name(std::move(name)), p_(p) {
  g.startTime = std::chrono::system_clock::now();
}

Call::~Call() = default;

CallInfo Call::InfoWith(nlohmann::json extra) const {
  CallInfo c;
  c.ID = ID;
  c.Direction = Direction;
  c.Number = Number;
  c.Name = Name;
  std::lock_guard lk(mu);
  if (g.media) {
    // The codec name is upper-cased byte by byte, so "opus" becomes "OPUS".
    for (char ch : g.media->currentCodec().name) c.Codec += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  c.State = g.state;
  c.StartTime = ms(g.startTime);
  c.AnswerTime = ms(g.answerTime);
  c.EndTime = ms(g.endTime);
  c.Muted = g.muted;
  c.Recording = g.recorder != nullptr;
  c.Secure = g.secure;
  c.Missed = g.missed;
  c.Rejected = g.rejected;
  c.DND = g.dnd;
  c.Cause = g.cause;
  c.Extra = std::move(extra);
  return c;
}

std::string Call::State() const {
  std::lock_guard lk(mu);
  return g.state;
}

void Call::setState(const std::string& state) {
  std::lock_guard lk(mu);
  if (g.state != "ended") g.state = state;
  holdRecordingLocked();
}

void Call::holdRecordingLocked() {
  // A call that ends while held ends its recording where the hold began.
  if (g.recorder && g.state != "ended") g.recorder->setHeld(g.state == "held");
}

bool Call::changeState(const std::string& from, const std::string& to) {
  std::lock_guard lk(mu);
  // The check and the change happen under one lock, so when two threads move from the same state,
  // only one gets true.
  if (g.state != from) return false;
  g.state = to;
  return true;
}

void Call::notify() {
  CallInfo info = Info();
  // Ended calls emit nothing here; the teardown sends its own "ended" event.
  if (info.State == "ended") return;
  p_.emit("call", info);
}

void Call::setMuted(bool on) {
  {
    std::lock_guard lk(mu);
    g.muted = on;
  }
  // Called after the lock is released, since Info takes mu again.
  notify();
}

bool Call::muted() const {
  std::lock_guard lk(mu);
  return g.muted;
}

std::shared_ptr<MediaIO> Call::media() const {
  std::lock_guard lk(mu);
  return g.media;
}

}  // namespace tesk::phone
