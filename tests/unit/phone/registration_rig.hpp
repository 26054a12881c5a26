/*
 * Builds each phone with the rig's clock, network watching off and its events forwarded to the
 * recorder, so a test drives time itself and reads what the phone reported. The clock and recorder
 * are declared before the phone, so they are built first and destroyed after it while it still
 * points at them.
 */
#pragma once
// A phone on a manual clock with its events recorded, and an account for a registrar on this computer.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "phone/phone.hpp"
#include "status_recorder.hpp"

namespace tesk::phone::testing {

// Default settings plus fixed test credentials; only the domain and transport vary, and transport
// stays "udp" unless given.
inline config::Settings account(const std::string& domain, const std::string& transport = "udp") {
  config::Settings s = config::Defaults();
  s.Account.Username = "1001";
  s.Account.Password = "secret";
  s.Account.Domain = domain;
  s.Account.Transport = transport;
  return s;
}

struct RegistrationRig {
  ManualClock clock;
  EventRecorder events;
  std::unique_ptr<Phone> phone;

  explicit RegistrationRig(std::chrono::milliseconds requestTimeout = std::chrono::seconds(8),
                           std::function<void(std::string_view)> hook = nullptr) {
    PhoneOptions o;
    o.clock = &clock;
    o.requestTimeout = requestTimeout;
    o.watchNetwork = false;
    o.registrationHook = std::move(hook);
    phone = Phone::New(nullptr, [this](const std::string& n, const nlohmann::json& p) { events(n, p); }, o);
  }
};

}  // namespace tesk::phone::testing
