#pragma once
// A phone with a real audio engine over the null backend, and calls made without a network.
#include <memory>

#include "audio/engine.hpp"
#include "audio/null_backend.hpp"
#include "config/settings.hpp"
#include "phone/call.hpp"
#include "phone/phone.hpp"
#include "status_recorder.hpp"

namespace tesk::phone::testing {

struct CallRig {
  std::shared_ptr<audio::NullBackend> backend;
  audio::Engine engine;
  EventRecorder events;
  std::unique_ptr<Phone> phone;

  // clock: the phone's timers; audioClock: the devices' pace and the engine's timers (beeps).
  explicit CallRig(Clock* clock = &systemClock(), Clock* audioClock = &systemClock())
      : backend(audio::NullBackend::Make(*audioClock)), engine(backend, *audioClock) {
    engine.Configure(config::Defaults().Audio);
    PhoneOptions o;
    o.clock = clock;
    o.watchNetwork = false;
    phone = Phone::New(&engine, [this](const std::string& n, const nlohmann::json& p) { events(n, p); }, o);
  }

  // A call entered in the table in the given state.
  std::shared_ptr<Call> call(const std::string& direction, const std::string& state, const std::string& number = "1234") {
    auto c = Call::create(*phone, direction, number, "");
    c->setState(state);
    phone->addCall(c);
    return c;
  }
};

}  // namespace tesk::phone::testing
