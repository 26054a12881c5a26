#pragma once
// The phone core: one SIP account, its registration, and (later) the table of calls.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "config/settings.hpp"
#include "phone/signal.hpp"
#include "phone/status.hpp"
#include "phone/tasks.hpp"

namespace tesk::audio {
class Engine;
}
namespace tesk::sip {
class UserAgent;
class RegisterTransaction;
class ServerTransaction;
}  // namespace tesk::sip

namespace tesk::phone {

// The event sink: an event name and one payload, called on the emitting thread with no phone lock held.
using Emitter = std::function<void(const std::string& name, const nlohmann::json& payload)>;

inline constexpr std::chrono::seconds kRequestTimeout{8};

// Timing of the phone's long timers; tests hand in a manual clock and shorter periods.
struct PhoneOptions {
  Clock* clock = &systemClock();
  std::chrono::milliseconds watchPeriod{5000};
  std::chrono::milliseconds wakeGap{30000};
  std::chrono::milliseconds refreshRetryPause{2000};
  // Time limit of one REGISTER refresh; the first REGISTER gets twice this.
  std::chrono::milliseconds requestTimeout{kRequestTimeout};
  bool watchNetwork = true;
  // The local address of the route toward the server, none without a route; tests replace it to simulate
  // network changes.
  std::function<std::optional<std::string>(const std::string& host, int64_t port)> routeFor;
};

class Phone {
 public:
  static std::unique_ptr<Phone> New(audio::Engine* engine, Emitter emit, PhoneOptions options = {});
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  phone::Status Status() const;
  void Configure(config::Settings s);
  void Connect();
  void Disconnect();
  void Reconnect();

  // The codec names offered and accepted, in order of preference.
  std::vector<std::string> codecNames() const;

  bool hasCalls() const;
  config::Settings settings() const;

 private:
  struct Attempt;
  Phone(audio::Engine* engine, Emitter emit, PhoneOptions options);

  void setStatus(std::string state, std::string text);
  void registrationTask(std::shared_ptr<Attempt> a);
  Error keepRegistered(const Context& ctx, sip::RegisterTransaction& tx, std::chrono::milliseconds interval);
  void watchNetwork(const Context& ctx);
  void handleRequest(std::shared_ptr<sip::ServerTransaction> tx);
  std::optional<std::string> route(const std::string& host, int64_t port) const;

  audio::Engine* const audio_;
  const Emitter emit_;
  const PhoneOptions opts_;
  Clock& clock_;

  mutable std::mutex mu_;  // the phone lock
  config::Settings cfg_{};
  std::shared_ptr<sip::UserAgent> ua_;
  std::shared_ptr<Attempt> attempt_;  // the current attempt; its cancel ends it
  phone::Status status_{"offline", "Desconectado"};
  std::string connKey_;
  std::function<void()> unregister_;
  std::string boundIP_;
  std::string srvHost_;
  int64_t srvPort_ = 0;
  int64_t failures_ = 0;
  // Filled by the call table later; registration only asks whether it is empty.
  size_t callCount_ = 0;

  std::mutex connMu_;  // the connection lock, held only by Connect
  WakeSignal kick_;
  Context life_ = Context::background().withCancel();
  Tasks tasks_;
};

// Codec names from the settings: the G.711 ones in the user's order, never both disabled, then
// telephone-event.
std::vector<std::string> selectCodecs(const config::Calls& calls);

}  // namespace tesk::phone
