#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "config/settings.hpp"
#include "phone/phone.hpp"
#include "scripted_registrar.hpp"
#include "status_recorder.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::EventRecorder;
using tesk::phone::testing::ScriptedRegistrar;

namespace {

constexpr const char* kNoNetwork = "Sem conexão de rede — aguardando a rede voltar";
constexpr const char* kForbidden =
    "Sem registro: usuário ou senha inválidos; confira \"Usuário / Ramal\", \"Senha\" e, em Avançado, "
    "\"Usuário de autenticação\" — nova tentativa em 60s";

// A phone whose watcher runs on a manual clock and sees the route the test sets.
struct WatchedPhone {
  ManualClock clock;
  EventRecorder events;
  std::mutex routeMu;
  std::optional<std::string> routeAddress = "127.0.0.1";
  Error noRoute = Error(ErrorKind::System, "no route to the server", ENETUNREACH);  // why, without a route
  std::unique_ptr<Phone> phone;

  WatchedPhone() {
    PhoneOptions o;
    o.clock = &clock;
    o.routeFor = [this](const tesk::Context&, const std::string&, int64_t) -> Result<std::string> {
      std::lock_guard lk(routeMu);
      if (routeAddress) return *routeAddress;
      return noRoute;
    };
    phone = Phone::New(nullptr, [this](const std::string& n, const nlohmann::json& p) { events(n, p); }, o);
  }
  void setRoute(std::optional<std::string> address, Error why = Error(ErrorKind::System, "no route", ENETUNREACH)) {
    std::lock_guard lk(routeMu);
    routeAddress = std::move(address);
    noRoute = std::move(why);
  }
  // One watcher tick, once the watcher and the registration task (when there is one) wait on the clock.
  void tick(int waiters) {
    clock.awaitWaiters(waiters);
    clock.advance(5s);
  }
};

config::Settings account(const ScriptedRegistrar& r) {
  config::Settings s = config::Defaults();
  s.Account.Username = "1001";
  s.Account.Password = "secret";
  s.Account.Domain = r.domain();
  return s;
}

size_t count(const std::vector<std::string>& texts, const std::string& t) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), t));
}

ScriptedRegistrar::Answer acceptAll(const sip::Message&, int) { return {200, "OK"}; }

}  // namespace

TEST(NetworkWatcher, IdleWithoutAnAttempt) {
  WatchedPhone w;
  w.setRoute(std::nullopt);
  for (int i = 0; i < 3; ++i) w.tick(1);
  config::Settings s = config::Defaults();
  s.Account.Enabled = false;
  w.phone->Configure(s);
  for (int i = 0; i < 3; ++i) w.tick(1);
  w.clock.awaitWaiters(1);
  EXPECT_EQ(w.events.statusTexts(), std::vector<std::string>{"Conta desativada"});
}

TEST(NetworkWatcher, LostNetworkShownOnceAndItsReturnKicksTheWaitingRetry) {
  ScriptedRegistrar registrar([](const sip::Message&, int) { return ScriptedRegistrar::Answer{403, "Forbidden"}; });
  WatchedPhone w;
  w.phone->Configure(account(registrar));
  const std::string failed = kForbidden;
  ASSERT_TRUE(w.events.awaitStatus(failed));

  w.setRoute(std::nullopt);
  w.tick(2);
  ASSERT_TRUE(w.events.awaitStatus(kNoNetwork));
  w.tick(2);
  w.tick(2);
  w.clock.awaitWaiters(2);
  EXPECT_EQ(count(w.events.statusTexts(), kNoNetwork), 1u);
  EXPECT_EQ(registrar.requests().size(), 1u);

  // The route is back with the same address: the retry runs at once instead of after its minute.
  w.setRoute("127.0.0.1");
  w.tick(2);
  ASSERT_TRUE(registrar.awaitRequests(2));
  ASSERT_TRUE(w.events.awaitStatus(failed, 2));
  EXPECT_EQ(count(w.events.statusTexts(), "Conectando…"), 1u);  // the failure count was kept
  w.phone->Disconnect();
}

// A name server that does not answer is told as such: the network itself may be fine.
TEST(NetworkWatcher, ASilentNameServerIsNoLostNetwork) {
  ScriptedRegistrar registrar([](const sip::Message&, int) { return ScriptedRegistrar::Answer{403, "Forbidden"}; });
  WatchedPhone w;
  w.phone->Configure(account(registrar));
  ASSERT_TRUE(w.events.awaitStatus(kForbidden));
  w.setRoute(std::nullopt, fail(ErrorKind::NameServerSilent, "lookup pbx: the name server did not answer"));
  w.tick(2);
  const std::string silent = "O servidor de nomes (DNS) não responde — confira o DNS da rede; nova tentativa em instantes";
  ASSERT_TRUE(w.events.awaitStatus(silent)) << w.events.statusTexts().back();
  EXPECT_EQ(count(w.events.statusTexts(), kNoNetwork), 0u);
  w.phone->Disconnect();
}

// A name server that says the name does not exist was reached: the network works, and the registration's
// failure, which names the field to mend, stays on screen. After a lost network that answer is the network's
// return: the waiting retry runs at once.
TEST(NetworkWatcher, ANameTheNameServerDeniesIsNoLostNetwork) {
  ScriptedRegistrar registrar([](const sip::Message&, int) { return ScriptedRegistrar::Answer{403, "Forbidden"}; });
  WatchedPhone w;
  w.phone->Configure(account(registrar));
  const std::string failed = kForbidden;
  ASSERT_TRUE(w.events.awaitStatus(failed));
  const Error denied = fail(ErrorKind::HostNotFound, "lookup pbx.invalid: no such host");
  w.setRoute(std::nullopt, denied);
  for (int i = 0; i < 3; ++i) w.tick(2);
  w.clock.awaitWaiters(2);
  EXPECT_EQ(count(w.events.statusTexts(), kNoNetwork), 0u);
  EXPECT_EQ(w.events.statusTexts().back(), failed);
  EXPECT_EQ(registrar.requests().size(), 1u);

  w.setRoute(std::nullopt);
  w.tick(2);
  ASSERT_TRUE(w.events.awaitStatus(kNoNetwork));
  w.setRoute(std::nullopt, denied);
  w.tick(2);
  ASSERT_TRUE(registrar.awaitRequests(2));
  w.phone->Disconnect();
}

TEST(NetworkWatcher, ServerOnThisComputerIsNoLostNetwork) {
  ScriptedRegistrar registrar(acceptAll);
  WatchedPhone w;
  w.phone->Configure(account(registrar));
  ASSERT_TRUE(w.events.awaitStatus("Disponível"));
  for (int i = 0; i < 3; ++i) w.tick(2);
  w.clock.awaitWaiters(2);
  EXPECT_EQ(w.events.statusTexts(), (std::vector<std::string>{"Conectando…", "Disponível"}));
  w.phone->Disconnect();
}

TEST(NetworkWatcher, ChangedAddressOrWakeUpReconnects) {
  struct Case {
    const char* name;
    std::optional<std::string> route;
    std::chrono::seconds step;
  } cases[] = {
      {"address changed", "127.0.0.2", 5s},
      {"woke from sleep", "127.0.0.1", 45s},
  };
  for (const auto& c : cases) {
    ScriptedRegistrar registrar(acceptAll);
    WatchedPhone w;
    w.phone->Configure(account(registrar));
    ASSERT_TRUE(w.events.awaitStatus("Disponível")) << c.name;
    w.setRoute(c.route);
    w.clock.awaitWaiters(2);
    w.clock.advance(c.step);
    ASSERT_TRUE(w.events.awaitStatus("Disponível", 2)) << c.name;
    auto texts = w.events.statusTexts();
    EXPECT_EQ(count(texts, "Conectando…"), 2u) << c.name;
    // The old binding was removed before the new one was made.
    auto requests = registrar.requests();
    bool unregistered = false;
    for (const auto& r : requests) unregistered |= r.header("Expires").value_or("") == "0";
    EXPECT_TRUE(unregistered) << c.name;
    w.phone->Disconnect();
  }
}
