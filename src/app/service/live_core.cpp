#include "app/service/live_core.hpp"

#include <nlohmann/json.hpp>

#if __has_include("phone/phone.hpp")
#include "phone/phone.hpp"
#define TESK_HAVE_PHONE 1
#endif
#if __has_include("audio/engine.hpp")
#include "audio/engine.hpp"
#define TESK_HAVE_ENGINE 1
#endif

// The phone core and the engine grow their operations over time; each is used once it exists.
namespace tesk::app {

namespace {

template <typename P>
std::vector<CallView> callsOf(P& p) {
  std::vector<CallView> out;
  if constexpr (requires { p.Calls(); }) {
    for (const auto& info : p.Calls()) out.push_back(CallView::from(nlohmann::json(info)));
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

template <typename P>
void shutdownOn(P& p) {
  if constexpr (requires { p.Shutdown(); }) {
    p.Shutdown();
  } else {
    p.Disconnect();
  }
}

}  // namespace

void LiveCore::configureAudio([[maybe_unused]] const config::Audio& audio) {
#ifdef TESK_HAVE_ENGINE
  if (engine_) engine_->Configure(audio);
#endif
}

void LiveCore::configurePhone([[maybe_unused]] const config::Settings& settings) {
#ifdef TESK_HAVE_PHONE
  if (phone_) phone_->Configure(config::clone(settings));
#endif
}

void LiveCore::reopenCallAudio() {
#ifdef TESK_HAVE_PHONE
  if (phone_) applyAudioOn(*phone_);
#endif
}

std::vector<CallView> LiveCore::calls() {
#ifdef TESK_HAVE_PHONE
  if (phone_) return callsOf(*phone_);
#endif
  return {};
}

void LiveCore::answer([[maybe_unused]] const std::string& id) {
#ifdef TESK_HAVE_PHONE
  if (phone_) answerOn(*phone_, id);
#endif
}

void LiveCore::reject([[maybe_unused]] const std::string& id) {
#ifdef TESK_HAVE_PHONE
  if (phone_) rejectOn(*phone_, id);
#endif
}

void LiveCore::hangup([[maybe_unused]] const std::string& id) {
#ifdef TESK_HAVE_PHONE
  if (phone_) hangupOn(*phone_, id);
#endif
}

void LiveCore::reconnect() {
#ifdef TESK_HAVE_PHONE
  if (phone_) phone_->Reconnect();
#endif
}

void LiveCore::shutdown() {
#ifdef TESK_HAVE_PHONE
  if (phone_) shutdownOn(*phone_);
#endif
}

}  // namespace tesk::app
