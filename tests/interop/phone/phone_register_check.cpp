// The phone's registration against the rig's Kamailio, over every transport. Needs the rig's
// variables (SIP_DOMAIN, SIP_*_PORT, SIP_PASSWORD, SIP_TLS_CERT, KAMCMD_SOCK, TESK_RIG); skipped without them.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "config/settings.hpp"
#include "phone/phone.hpp"
#include "kit.hpp"
#include "status_recorder.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::EventRecorder;

using tesk::phone::testing::dropRegistrations;
using tesk::phone::testing::env;
using tesk::phone::testing::insideRig;
using tesk::phone::testing::kNotRun;
using tesk::phone::testing::kamcmd;
using tesk::phone::testing::run;

namespace {

struct Binding {
  std::string address;
  long cseq = 0;
};

// The contacts Kamailio holds for user.
std::vector<Binding> bindings(const std::string& user) {
  std::istringstream lines(kamcmd("ul.dump"));
  std::vector<Binding> out;
  std::string line;
  bool mine = false;
  while (std::getline(lines, line)) {
    if (line.find("AoR:") != std::string::npos) mine = line.find(user) != std::string::npos;
    if (!mine) continue;
    if (auto at = line.find("Address:"); at != std::string::npos) out.push_back({line.substr(at + 9)});
    if (auto at = line.find("CSeq:"); at != std::string::npos && !out.empty()) out.back().cseq = std::atol(line.c_str() + at + 5);
  }
  return out;
}

// Polls Kamailio until pred holds for user's bindings (10 s at most).
template <class Pred>
bool awaitBindings(const std::string& user, Pred pred) {
  for (int i = 0; i < 100; ++i) {
    if (pred(bindings(user))) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

const std::map<std::string, const char*> kPortVars = {{"udp", "SIP_UDP_PORT"}, {"tcp", "SIP_TCP_PORT"},
                                                       {"tls", "SIP_TLS_PORT"}, {"ws", "SIP_WS_PORT"},
                                                       {"wss", "SIP_WSS_PORT"}};

config::Settings account(const std::string& user, const std::string& transport) {
  config::Settings s = config::Defaults();
  s.Account.Username = user;
  s.Account.Password = env("SIP_PASSWORD", "secret");
  s.Account.Domain = env("SIP_DOMAIN", "127.0.0.1");
  s.Account.Server = env("SIP_PROXY", "127.0.0.1") + ":" + env(kPortVars.at(transport));
  // Upper case as the settings screen writes it; the phone lowers it.
  s.Account.Transport.clear();
  for (char c : transport) s.Account.Transport += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  s.Account.RegisterExpires = 120;
  return s;
}

std::string transportParam(const std::string& transport) {
  return transport == "udp" ? "" : "transport=" + transport;
}

// A phone on a manual clock, so the test moves refreshes and retries along instead of waiting for them.
struct KitPhone {
  ManualClock clock;
  EventRecorder events;
  std::unique_ptr<Phone> phone;
  KitPhone() {
    PhoneOptions o;
    o.clock = &clock;
    o.requestTimeout = 3s;
    o.watchNetwork = false;
    phone = Phone::New(nullptr, [this](const std::string& n, const nlohmann::json& p) { events(n, p); }, o);
  }
  ~KitPhone() { phone->Disconnect(); }

  // Moves the clock on a second at a time until a status with this text has come (count of them);
  // used where the phone waits partly on the network's real time and partly on this clock.
  bool advanceUntilStatus(const std::string& text, size_t count = 1) {
    for (int i = 0; i < 300; ++i) {
      if (events.awaitStatus(text, count, 100ms)) return true;
      clock.advance(1s);
    }
    return false;
  }
};

class Kit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!insideRig()) GTEST_SKIP() << kNotRun;
    // The rig's self-signed certificate is trusted through the system store's override, so TLS and WSS
    // run with certificate verification on.
    setenv("SSL_CERT_FILE", env("SIP_TLS_CERT").c_str(), 1);
  }
};

class KitRegistration : public Kit, public ::testing::WithParamInterface<std::string> {};
class KitReconfigure : public Kit {};
class KitRestart : public Kit {};

}  // namespace

TEST_P(KitRegistration, ConnectsRegistersRefreshesAndUnregisters) {
  const std::string transport = GetParam();
  const std::string user = "1001";
  dropRegistrations(user);
  KitPhone kit;
  kit.phone->Configure(account(user, transport));
  ASSERT_TRUE(kit.events.awaitStatus("Disponível")) << kit.events.statusTexts().back();
  EXPECT_EQ(kit.events.statusTexts().front(), "Conectando…");
  long firstCseq = 0;
  ASSERT_TRUE(awaitBindings(user, [&](const std::vector<Binding>& b) {
    if (b.size() != 1 || b[0].address.find(transportParam(transport)) == std::string::npos) return false;
    firstCseq = b[0].cseq;
    return true;
  })) << kamcmd("ul.dump");

  // The refresh (every 30 s over UDP, at half the expiry otherwise) renews the same binding.
  kit.clock.awaitWaiters(1);
  kit.clock.advance(transport == "udp" ? 30s : 60s);
  EXPECT_TRUE(awaitBindings(user, [&](const std::vector<Binding>& b) { return b.size() == 1 && b[0].cseq > firstCseq; }))
      << kamcmd("ul.dump");
  EXPECT_EQ(kit.events.statusTexts().back(), "Disponível");

  kit.phone->Disconnect();
  EXPECT_TRUE(awaitBindings(user, [](const std::vector<Binding>& b) { return b.empty(); })) << kamcmd("ul.dump");
}

INSTANTIATE_TEST_SUITE_P(Transports, KitRegistration, ::testing::Values("udp", "tcp", "tls", "ws", "wss"),
                         [](const auto& info) { return info.param; });

TEST_F(KitReconfigure, NewTransportReRegistersAndDropsTheOldBinding) {
  const std::string user = "1002";
  dropRegistrations(user);
  KitPhone kit;
  kit.phone->Configure(account(user, "udp"));
  ASSERT_TRUE(kit.events.awaitStatus("Disponível"));
  ASSERT_TRUE(awaitBindings(user, [](const std::vector<Binding>& b) { return b.size() == 1; }));

  kit.phone->Configure(account(user, "tcp"));
  ASSERT_TRUE(kit.events.awaitStatus("Disponível", 2));
  EXPECT_TRUE(awaitBindings(user, [](const std::vector<Binding>& b) {
    return b.size() == 1 && b[0].address.find("transport=tcp") != std::string::npos;
  })) << kamcmd("ul.dump");
}

TEST_F(KitReconfigure, WrongPasswordWaitsAMinute) {
  KitPhone kit;
  config::Settings s = account("1003", "udp");
  s.Account.Password = "not-the-password";
  kit.phone->Configure(s);
  EXPECT_TRUE(kit.events.awaitStatus("Sem registro: usuário ou senha inválidos; confira \"Usuário / Ramal\", \"Senha\" e, em Avançado, "
      "\"Usuário de autenticação\" — nova tentativa em 60s"))
      << kit.events.statusTexts().back();
}

// Kamailio goes away and comes back: the phone's own retries bring the status back without anyone asking.
TEST_F(KitRestart, RegistrationComesBackAfterTheServerReturns) {
  const std::string user = "1004";
  dropRegistrations(user);
  KitPhone kit;
  kit.phone->Configure(account(user, "udp"));
  ASSERT_TRUE(kit.events.awaitStatus("Disponível"));

  // The one running now: an earlier run of this check may have restarted it.
  std::string pidFile = run("cat \"" + env("TESK_RIG_KAMAILIO_DIR") + "/kamailio.pid\" 2>/dev/null");
  pid_t kamailio = static_cast<pid_t>(std::atol((pidFile.empty() ? env("KAMAILIO_PID") : pidFile).c_str()));
  ASSERT_GT(kamailio, 0);
  ASSERT_EQ(kill(kamailio, SIGTERM), 0);
  for (int i = 0; i < 100 && !run("ss -Hlnu 'sport = :" + env("SIP_UDP_PORT") + "'").empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }

  // The refresh and its one forgiven repeat are lost; the failure shows with the first back-off.
  ASSERT_TRUE(kit.advanceUntilStatus("Sem registro: servidor não respondeu — nova tentativa em 3s"))
      << kit.events.statusTexts().back();

  std::string pid = run("bash \"" + env("TESK_RIG") + "/kamailio/start.sh\"");
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(kit.advanceUntilStatus("Disponível", 2)) << kit.events.statusTexts().back();
}
