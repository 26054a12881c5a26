#include "app/service/live_core.hpp"

#include <nlohmann/json.hpp>

#include "audio/engine.hpp"
#include "phone/phone.hpp"

// The phone core's call operations are used once it has them.
namespace tesk::app {

namespace {

template <typename Info>
CallView viewOf(const Info& info) {
  if constexpr (requires { nlohmann::json(info); }) {
    return CallView::from(nlohmann::json(info));
  } else {
    return CallView::from(nlohmann::ordered_json(info));
  }
}

template <typename P>
std::vector<CallView> callsOf(P& p) {
  std::vector<CallView> out;
  if constexpr (requires { p.Calls(); }) {
    for (const auto& info : p.Calls()) out.push_back(viewOf(info));
  }
  return out;
}

template <typename P>
void answerOn(P& p, const std::string& id) {
  if constexpr (requires { p.Answer(id); }) (void)p.Answer(id);
}

template <typename P>
void rejectOn(P& p, const std::string& id) {
  if constexpr (requires { p.Reject(id); }) (void)p.Reject(id);
}

template <typename P>
void hangupOn(P& p, const std::string& id) {
  if constexpr (requires { p.Hangup(id); }) (void)p.Hangup(id);
}

template <typename P>
void applyAudioOn(P& p) {
  if constexpr (requires { p.ApplyAudio(); }) p.ApplyAudio();
}

}  // namespace

void LiveCore::configureAudio(const config::Audio& audio) {
  if (engine_) engine_->Configure(audio);
}

void LiveCore::configurePhone(const config::Settings& settings) {
  if (phone_) phone_->Configure(config::clone(settings));
}

void LiveCore::reopenCallAudio() {
  if (phone_) applyAudioOn(*phone_);
}

std::vector<CallView> LiveCore::calls() {
  if (phone_) return callsOf(*phone_);
  return {};
}

void LiveCore::answer(const std::string& id) {
  if (phone_) answerOn(*phone_, id);
}

void LiveCore::reject(const std::string& id) {
  if (phone_) rejectOn(*phone_, id);
}

void LiveCore::hangup(const std::string& id) {
  if (phone_) hangupOn(*phone_, id);
}

void LiveCore::reconnect() {
  if (phone_) phone_->Reconnect();
}

void LiveCore::shutdown() {
  if (!phone_) return;
  phone_->Shutdown();
  // Its threads may still emit, and what they emit may wait for the desktop's GUI thread: they are joined
  // here, while that thread still serves them.
  phone_->Close();
}

}  // namespace tesk::app
