/*
 * Tests of the Phone's status texts, registration over UDP and codec choice. Most build a
 * RegistrationRig, which gives a phone, a manual clock and an event recorder, and point it at a
 * ScriptedRegistrar that answers each REGISTER. Timing checks share one pattern: wait for a waiter
 * on the clock, advance to a second short of the due time, give the threads 100 ms, check nothing
 * was sent, then advance the last second. The tests cover unconfigured accounts, unusable ports,
 * refresh and unregister, back-off, changes of account or server, lost refreshes and re-entrant
 * status callbacks. The last test runs a table through selectCodecs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "config/settings.hpp"
#include "phone/phone.hpp"
#include "registration_rig.hpp"
#include "scripted_registrar.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::EventRecorder;
using tesk::phone::testing::ScriptedRegistrar;

namespace {

using Rig = tesk::phone::testing::RegistrationRig;
using tesk::phone::testing::account;

// Accepts every REGISTER.
ScriptedRegistrar::Answer ok(const sip::Message&, int) { return {200, "OK"}; }

}  // namespace

TEST(PhoneStatus, NewPhoneIsOfflineAndSilent) {
  Rig rig;
  // Before Configure the phone is offline and has emitted no event.
  EXPECT_EQ(rig.phone->Status(), (phone::Status{"offline", "Desconectado"}));
  EXPECT_EQ(rig.events.size(), 0u);
  rig.phone->Disconnect();  // nothing connected: nothing happens
  EXPECT_EQ(rig.events.size(), 0u);
}

TEST(PhoneStatus, DisabledAndUnconfiguredAccounts) {
  struct Case {
    const char* name;
    // Each change breaks one part of a valid account. The only status is the matching text, with
    // no "Conectando…", and the phone stays offline.
    void (*change)(config::Settings&);
    const char* want;
  } cases[] = {
      {"disabled", [](config::Settings& s) { s.Account.Enabled = false; }, "Conta desativada"},
      {"no user", [](config::Settings& s) { s.Account.Username.clear(); }, "Configure sua conta SIP"},
      {"no domain", [](config::Settings& s) { s.Account.Domain.clear(); }, "Configure sua conta SIP"},
  };
  for (const auto& c : cases) {
    Rig rig;
    config::Settings s = account("127.0.0.1:9");
    c.change(s);
    rig.phone->Configure(s);
    EXPECT_EQ(rig.events.statusTexts(), std::vector<std::string>{c.want}) << c.name;
    EXPECT_EQ(rig.phone->Status().State, "offline") << c.name;
  }
}

// A port no server can have, in the domain or the outbound proxy: the status names the field and the range, and
// no REGISTER goes anywhere (not to the default port either).
TEST(PhoneStatus, UnusableServerPortIsRefusedNotReplaced) {
  // One registrar serves all cases and is checked once at the end. Even the case with a usable
  // proxy must not reach it.
  ScriptedRegistrar registrar(ok);
  const struct {
    const char* name;
    std::string domain;
    std::string server;
    const char* want;
  } cases[] = {
      {"domain", "127.0.0.1:70000", "", "A porta 70000 em \"Domínio / servidor SIP\" não existe: use uma porta de 1 a 65535"},
      {"domain beside a usable proxy", "127.0.0.1:70000", registrar.domain(),
       "A porta 70000 em \"Domínio / servidor SIP\" não existe: use uma porta de 1 a 65535"},
      {"proxy", registrar.domain(), "127.0.0.1:0", "A porta 0 em \"Proxy de saída\" não existe: use uma porta de 1 a 65535"},
  };
  for (const auto& c : cases) {
    Rig rig;
    config::Settings s = account(c.domain);
    s.Account.Server = c.server;
    rig.phone->Configure(s);
    EXPECT_EQ(rig.events.statusTexts(), std::vector<std::string>{c.want}) << c.name;
    // A bad port is an error state, not offline.
    EXPECT_EQ(rig.phone->Status().State, "error") << c.name;
  }
  EXPECT_TRUE(registrar.requests().empty()) << "a REGISTER was sent";
}

TEST(PhoneRegistration, RegistersRefreshesOverUdpEvery30sAndUnregisters) {
  ScriptedRegistrar registrar(ok);
  Rig rig;
  config::Settings s = account(registrar.domain());
  s.Account.RegisterExpires = 30;  // raised to the 60 s minimum
  rig.phone->Configure(s);
  ASSERT_TRUE(rig.events.awaitStatus("Disponível"));
  EXPECT_EQ(rig.events.statusTexts().front(), "Conectando…");
  ASSERT_TRUE(registrar.awaitRequests(1));
  auto first = registrar.requests().front();
  // The requested 30 appears on the wire as 60.
  EXPECT_EQ(first.header("Expires").value_or(""), "60");
  EXPECT_EQ(first.header("User-Agent").value_or(""), "Morlind Tesk");

  rig.clock.awaitWaiters(1);
  // A second before the 30 s refresh nothing has gone out.
  rig.clock.advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(registrar.requests().size(), 1u);
  rig.clock.advance(1s);
  ASSERT_TRUE(registrar.awaitRequests(2));
  auto refresh = registrar.requests()[1];
  // The refresh keeps the first REGISTER's Call-ID with a higher CSeq.
  EXPECT_EQ(refresh.callId(), first.callId());
  EXPECT_GT(refresh.cseq()->number, first.cseq()->number);

  rig.phone->Disconnect();
  ASSERT_TRUE(registrar.awaitRequests(3));
  // Disconnect removes the binding with Expires 0.
  EXPECT_EQ(registrar.requests()[2].header("Expires").value_or(""), "0");
}

// The forms the server fields take: a scheme in any case (RFC 3261 19.1.4), in the domain and the outbound proxy.
TEST(PhoneRegistration, ServerFieldsTakeTheSchemeInAnyCase) {
  ScriptedRegistrar registrar(ok);
  const struct {
    std::string domain;
    std::string server;
  } cases[] = {
      {"SIP:" + registrar.domain(), ""},
      {"SIPS:" + registrar.domain(), ""},
      {"example.com", "SIP:" + registrar.domain()},
      {"example.com", "Sips:" + registrar.domain()},
  };
  // All cases share the registrar, and each adds a REGISTER and an unregister, so the awaited
  // count grows by one before and one after Disconnect.
  size_t seen = 0;
  for (const auto& c : cases) {
    Rig rig;
    config::Settings s = account(c.domain);
    s.Account.Server = c.server;
    rig.phone->Configure(s);
    EXPECT_TRUE(rig.events.awaitStatus("Disponível")) << c.domain << " " << c.server;
    ASSERT_TRUE(registrar.awaitRequests(++seen));
    auto reg = registrar.requests().back();
    // Without a proxy the Request-URI names the domain's host. With a proxy it keeps example.com
    // while the request goes to the proxy.
    EXPECT_EQ(reg.requestUri().host, c.server.empty() ? "127.0.0.1" : "example.com") << reg.str();
    rig.phone->Disconnect();
    ASSERT_TRUE(registrar.awaitRequests(++seen));
  }
}

TEST(PhoneRegistration, ConfiguringTheSameRecordTwiceConnectsOnce) {
  ScriptedRegistrar registrar(ok);
  Rig rig;
  config::Settings s = account(registrar.domain());
  rig.phone->Configure(s);
  ASSERT_TRUE(rig.events.awaitStatus("Disponível"));
  s.Calls.DoNotDisturb = true;  // not part of the connection
  rig.phone->Configure(s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.events.statusTexts(), (std::vector<std::string>{"Conectando…", "Disponível"}));
  s.Account.DisplayName = "Ana";  // From of the next call, not the registration
  rig.phone->Configure(s);
  std::this_thread::sleep_for(200ms);
  // A changed display name brings no new status, so there is no reconnection.
  EXPECT_EQ(rig.events.statusTexts().size(), 2u);
  s.Account.UserAgent = "Outro";  // carried by the REGISTER
  rig.phone->Configure(s);
  // The user agent changes what the REGISTER carries, so the phone connects again and reaches a
  // second "Disponível".
  ASSERT_TRUE(rig.events.awaitStatus("Disponível", 2));
}

TEST(PhoneRegistration, FailuresBackOffAndWrongPasswordWaitsAMinute) {
  ScriptedRegistrar registrar([](const sip::Message&, int) { return ScriptedRegistrar::Answer{503, "Service Unavailable"}; });
  Rig rig;
  rig.phone->Configure(account(registrar.domain()));
  // The back-off doubles after each 503: 3, 6, then 12 s.
  const char* texts[] = {"Sem registro: o servidor recusou o registro (SIP 503) — nova tentativa em 3s",
                         "Sem registro: o servidor recusou o registro (SIP 503) — nova tentativa em 6s",
                         "Sem registro: o servidor recusou o registro (SIP 503) — nova tentativa em 12s"};
  int waits[] = {3, 6};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rig.events.awaitStatus(texts[i])) << i << " " << rig.events.statusTexts().back();
    if (i < 2) {
      rig.clock.awaitWaiters(1);
      rig.clock.advance(std::chrono::seconds(waits[i]) - 1s);
      std::this_thread::sleep_for(100ms);
      // Just before each retry is due, only the i+1 REGISTERs already sent exist.
      EXPECT_EQ(registrar.requests().size(), static_cast<size_t>(i + 1));
      rig.clock.advance(1s);
    }
  }
  // No "Conectando…" on the retries: the failure count is not zero.
  auto statuses = rig.events.statusTexts();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Conectando…"), 1);
  rig.phone->Disconnect();
}

// A new server or account saved by the user is a fresh start: it shows "Conectando…" at once instead of the old
// server's failure until the new one answers.
TEST(PhoneRegistration, AChangedAccountAfterFailuresShowsConnectingAgain) {
  ScriptedRegistrar failing([](const sip::Message&, int) { return ScriptedRegistrar::Answer{500, "Oops"}; });
  ScriptedRegistrar accepting(ok);
  Rig rig;
  rig.phone->Configure(account(failing.domain()));
  ASSERT_TRUE(rig.events.awaitStatus("Sem registro: o servidor recusou o registro (SIP 500) — nova tentativa em 3s"));
  size_t before = rig.events.statusTexts().size();
  // The slice skips the failing server's statuses, keeping only what follows the new Configure.
  rig.phone->Configure(account(accepting.domain()));
  ASSERT_TRUE(rig.events.awaitStatus("Disponível"));
  auto texts = rig.events.statusTexts();
  std::vector<std::string> after(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end());
  EXPECT_EQ(after, (std::vector<std::string>{"Conectando…", "Disponível"}));
  rig.phone->Disconnect();
}

// The new server is told at once: "Conectando…" comes before the old server is let go of, which may take its
// time (here it never answers the removal).
TEST(PhoneRegistration, AChangedServerShowsConnectingBeforeTheOldOneIsLetGo) {
  // The registrar is built before the rig, so its callback reads the recorder through a pointer
  // set once the rig exists.
  std::atomic<EventRecorder*> events{nullptr};
  std::atomic<long> connectingAtRemoval{-1};
  ScriptedRegistrar old([&](const sip::Message& m, int) {
    ScriptedRegistrar::Answer answer;
    // Only the removal, with Expires 0, is recorded and left unanswered. Every other REGISTER is
    // accepted.
    if (m.header("Expires").value_or("") != "0") return answer;
    auto texts = events.load()->statusTexts();
    connectingAtRemoval = std::count(texts.begin(), texts.end(), "Conectando…");
    answer.silent = true;
    return answer;
  });
  ScriptedRegistrar next(ok);
  Rig rig;
  events = &rig.events;
  rig.phone->Configure(account(old.domain()));
  ASSERT_TRUE(rig.events.awaitStatus("Disponível"));
  rig.phone->Configure(account(next.domain()));
  ASSERT_TRUE(rig.events.awaitStatus("Disponível", 2));
  // Two means the second "Conectando…" was already shown when the old server received its removal.
  EXPECT_EQ(connectingAtRemoval.load(), 2);
  rig.phone->Disconnect();
}

TEST(PhoneRegistration, ForbiddenShowsFriendlyTextAndAMinute) {
  ScriptedRegistrar registrar([](const sip::Message&, int) { return ScriptedRegistrar::Answer{403, "Forbidden"}; });
  Rig rig;
  rig.phone->Configure(account(registrar.domain()));
  // 403 gives the same wrong-password text and the same 60 s wait as a second challenge does.
  EXPECT_TRUE(rig.events.awaitStatus("Sem registro: usuário ou senha inválidos; confira \"Usuário / Ramal\", \"Senha\" e, em Avançado, "
      "\"Usuário de autenticação\" — nova tentativa em 60s"));
}

TEST(PhoneRegistration, CancellationDuringTheWaitEndsWithoutAStatus) {
  ScriptedRegistrar registrar([](const sip::Message&, int) { return ScriptedRegistrar::Answer{500, "Oops"}; });
  Rig rig;
  rig.phone->Configure(account(registrar.domain()));
  ASSERT_TRUE(rig.events.awaitStatus("Sem registro: o servidor recusou o registro (SIP 500) — nova tentativa em 3s"));
  // Disconnect comes while the 3 s back-off is waiting on the clock.
  rig.clock.awaitWaiters(1);
  size_t before = rig.events.size();
  rig.phone->Disconnect();
  // Moving well past the 3 s wait proves the cancelled retry neither sends nor reports anything.
  rig.clock.advance(10s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.events.size(), before);
  EXPECT_EQ(registrar.requests().size(), 1u);
}

TEST(PhoneRegistration, OneLostRefreshIsForgivenTwoEndTheRegistration) {
  std::atomic<int> dropFrom{1000};
  ScriptedRegistrar registrar([&](const sip::Message&, int index) {
    ScriptedRegistrar::Answer a{200, "OK"};
    // Starts above any index the test reaches, so the opening REGISTER is answered. Lowering it to
    // 1 silences every refresh.
    a.silent = index >= dropFrom;
    return a;
  });
  Rig rig(300ms);
  rig.phone->Configure(account(registrar.domain()));
  ASSERT_TRUE(rig.events.awaitStatus("Disponível"));
  dropFrom = 1;  // every refresh from now on is lost
  rig.clock.awaitWaiters(1);
  rig.clock.advance(30s);
  ASSERT_TRUE(registrar.awaitRequests(2));
  rig.clock.awaitWaiters(1);  // the pause after the first lost refresh: no failure shown yet
  EXPECT_EQ(rig.events.statusTexts().back(), "Disponível");
  // After the 2 s pause the second attempt is lost too, and only then is the failure shown.
  rig.clock.advance(2s);
  ASSERT_TRUE(rig.events.awaitStatus("Sem registro: servidor não respondeu — nova tentativa em 3s"));
  // At least the registration, the lost refresh and its repeat went out.
  EXPECT_GE(registrar.requests().size(), 3u);
}

TEST(PhoneRegistration, EmitterMayCallBackIntoThePhone) {
  ScriptedRegistrar registrar(ok);
  ManualClock clock;
  PhoneOptions o;
  o.clock = &clock;
  o.watchNetwork = false;
  Phone* raw = nullptr;
  std::atomic<int> seen{0};
  auto phone = Phone::New(
      nullptr,
      [&](const std::string& name, const nlohmann::json&) {
        // Status events that arrive before raw is set are skipped.
        if (name != "status" || !raw) return;
        // The callback calls back into the phone from inside the emitter. Two status events
        // reaching here show that this works.
        raw->Status();
        raw->hasCalls();
        raw->settings();
        ++seen;
      },
      o);
  raw = phone.get();
  phone->Configure(account(registrar.domain()));
  // Polls up to 5 s of real time for "Conectando…" and "Disponível".
  for (int i = 0; i < 100 && seen < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(seen.load(), 2);
}

TEST(SelectCodecs, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<V> codecs, disabled;
    V want;
  } cases[] = {
      {V{"opus", "PCMA", "PCMU"}, std::nullopt, {"PCMA", "PCMU", "telephone-event"}},
      {V{"PCMU"}, std::nullopt, {"PCMU", "PCMA", "telephone-event"}},
      {V{"opus", "PCMA", "PCMU"}, V{"pcma"}, {"PCMU", "telephone-event"}},
      {V{"PCMA", "PCMU"}, V{"PCMA", "Pcmu"}, {"PCMA", "PCMU", "telephone-event"}},
      {std::nullopt, std::nullopt, {"PCMA", "PCMU", "telephone-event"}},
      {V{"pcmu", "PCMU"}, std::nullopt, {"PCMU", "PCMA", "telephone-event"}},
  };
  for (const auto& c : cases) {
    config::Calls calls;
    calls.Codecs = c.codecs;
    calls.DisabledCodecs = c.disabled;
    EXPECT_EQ(selectCodecs(calls), c.want);
  }
}
