// The registration against registrars that grant other expiries, refuse an interval, let nonces go stale,
// ask for a pause, or count REGISTERs per Call-ID: what goes on the wire and when, and what the user sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "registration_rig.hpp"
#include "scripted_registrar.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::account;
using tesk::phone::testing::ScriptedRegistrar;
using Rig = tesk::phone::testing::RegistrationRig;
using Answer = ScriptedRegistrar::Answer;

namespace {

// Seconds on the test clock of each REGISTER, counted from the first one.
std::vector<int64_t> wireSeconds(ScriptedRegistrar& registrar) {
  // Each time is taken relative to the first REGISTER, so a refresh 30 s after the opening
  // REGISTER reads 30, and two REGISTERs sent at the same clock instant both read 0. The 423 test
  // relies on this when it expects {0, 0, 30}.
  auto times = registrar.times();
  std::vector<int64_t> out;
  for (auto t : times) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - times.front()).count());
  return out;
}

// Prints each REGISTER: its time, Expires, Call-ID and CSeq.
void printWire(ScriptedRegistrar& registrar) {
  // The requests and their seconds line up by index. A REGISTER without Expires prints "-", and
  // one without a parsable CSeq prints 0.
  auto requests = registrar.requests();
  auto secs = wireSeconds(registrar);
  for (size_t i = 0; i < requests.size(); ++i) {
    auto cseq = requests[i].cseq();
    std::printf("  t=%llds Expires=%s Call-ID=%s CSeq=%u\n", static_cast<long long>(secs[i]),
                std::string(requests[i].header("Expires").value_or("-")).c_str(), requests[i].callId().c_str(),
                cseq ? cseq->number : 0u);
  }
}

// Moves the clock `after` past the last REGISTER in two steps: nothing may go out a second early, the next
// REGISTER must go out on time.
void expectNextAfter(Rig& rig, ScriptedRegistrar& registrar, std::chrono::seconds after, const std::string& what) {
  // Waits until something is waiting on the manual clock, so the advances below reach a refresh
  // timer that is already armed.
  size_t before = registrar.requests().size();
  rig.clock.awaitWaiters(1);
  auto last = registrar.times().back();
  // The target is measured from the last REGISTER, not from now, so calls chain. With the last
  // REGISTER at 0 and `after` of 30 s, this moves to 29 s. A second call, with the refresh at 30,
  // moves to 59 s.
  rig.clock.advance(last + after - 1s - rig.clock.now());
  // Gives the phone's threads real time to act on the advance, so an early REGISTER would be
  // counted by the check below.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(registrar.requests().size(), before) << what << ": a REGISTER went out before " << after.count() << "s";
  // The last second makes the REGISTER due, and awaitRequests waits for it to arrive.
  rig.clock.advance(1s);
  EXPECT_TRUE(registrar.awaitRequests(before + 1)) << what << ": no REGISTER at " << after.count() << "s";
}

// An absent Expires reads as the empty string, which matches none of the expected values.
std::string expiresOf(const sip::Message& m) { return std::string(m.header("Expires").value_or("")); }

}  // namespace

TEST(RegistrationServer, RefreshComesBeforeTheGrantedExpiryRunsOut) {
  // Each case is the registrar's answer and the wanted refresh interval. The interval is half the
  // granted expiry, never over 30 s. A grant of 40 gives 20 s and Expires: 24 gives 12 s, while
  // 600 or 3600 still give 30 s. Another device's Contact with expires=4 leaves our 50 in charge,
  // giving 25 s.
  struct Case {
    const char* name;
    std::optional<int> contactExpires;
    std::vector<std::string> headers;
    std::chrono::seconds wantRefresh;
  } cases[] = {
      {"granted as asked", std::nullopt, {}, 30s},
      {"our Contact's expires", 40, {}, 20s},
      {"the Expires header when our Contact has none", -1, {"Expires: 24"}, 12s},
      {"a longer grant never delays the refresh", 3600, {}, 30s},
      {"another device's binding is not ours", 50, {"Contact: <sip:1001@192.0.2.9:5060>;expires=4"}, 25s},
  };
  for (const auto& c : cases) {
    // Every REGISTER, refreshes included, gets the same answer, so each interval in a case has the
    // same length.
    ScriptedRegistrar registrar([&](const sip::Message&, int) {
      Answer a;
      a.contactExpires = c.contactExpires;
      a.headers = c.headers;
      return a;
    });
    Rig rig;
    // Puts the registrar's request times on the rig's clock, which expectNextAfter reads through
    // times().
    registrar.useClock(&rig.clock);
    rig.phone->Configure(account(registrar.domain()));
    ASSERT_TRUE(rig.events.awaitStatus("Disponível")) << c.name;
    ASSERT_TRUE(registrar.awaitRequests(1));
    // The phone asks for 600 whatever the registrar then grants.
    EXPECT_EQ(expiresOf(registrar.requests()[0]), "600") << c.name;
    // The first call times the refresh from the initial REGISTER. The second times the next one
    // from that refresh, showing the grant applies again after a refresh.
    expectNextAfter(rig, registrar, c.wantRefresh, c.name);
    expectNextAfter(rig, registrar, c.wantRefresh, c.name);
    std::printf("%s:\n", c.name);
    printWire(registrar);
    // Refreshes add no status, so only the two texts of the first registration appear.
    EXPECT_EQ(rig.events.statusTexts(), (std::vector<std::string>{"Conectando…", "Disponível"})) << c.name;
  }
}

TEST(RegistrationServer, IntervalTooBriefAsksAgainAtOnceAndKeepsMinExpires) {
  ScriptedRegistrar registrar([](const sip::Message& req, int) {
    Answer a;
    // The first REGISTER asks for 600, below 1800, so it gets the 423. The retry at 1800 is
    // accepted.
    if (std::stoi(expiresOf(req)) < 1800) {
      a.status = 423;
      a.reason = "Interval Too Brief";
      a.headers = {"Min-Expires: 1800"};
    }
    return a;
  });
  Rig rig;
  registrar.useClock(&rig.clock);
  rig.phone->Configure(account(registrar.domain()));
  ASSERT_TRUE(rig.events.awaitStatus("Disponível"));
  auto requests = registrar.requests();
  // Exactly two requests before the phone is available: the retry follows the 423 with no back-off
  // between them.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(expiresOf(requests[0]), "600");
  EXPECT_EQ(expiresOf(requests[1]), "1800");
  // The retry stays in the same registration, so it keeps the Call-ID and raises the CSeq.
  EXPECT_EQ(requests[1].callId(), requests[0].callId());
  EXPECT_GT(requests[1].cseq()->number, requests[0].cseq()->number);

  // Even with 1800 granted, the refresh comes at the 30 s cap, not at half the grant.
  rig.clock.awaitWaiters(1);
  rig.clock.advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(registrar.requests().size(), 2u);
  rig.clock.advance(1s);
  ASSERT_TRUE(registrar.awaitRequests(3));
  EXPECT_EQ(expiresOf(registrar.requests()[2]), "1800");  // kept for the refreshes: no second 423
  EXPECT_EQ(registrar.requests()[2].callId(), requests[0].callId());
  std::this_thread::sleep_for(100ms);
  // No further REGISTER follows the refresh, which would happen if the refresh had drawn another
  // 423.
  EXPECT_EQ(registrar.requests().size(), 3u);
  EXPECT_EQ(wireSeconds(registrar), (std::vector<int64_t>{0, 0, 30}));
  printWire(registrar);
  EXPECT_EQ(rig.events.statusTexts(), (std::vector<std::string>{"Conectando…", "Disponível"}));
}

TEST(RegistrationServer, OnlyASecondIntervalTooBriefIsAFailure) {
  ScriptedRegistrar registrar([](const sip::Message& req, int) {
    // Each answer asks for double the requested Expires, so no retry can satisfy it. 600 draws
    // Min-Expires 1200, and the retry at 1200 draws 2400.
    Answer a{423, "Interval Too Brief"};
    a.headers = {"Min-Expires: " + std::to_string(std::stoi(expiresOf(req)) * 2)};
    return a;
  });
  Rig rig;
  rig.phone->Configure(account(registrar.domain()));
  // The second 423 ends the attempt as a failure with the 3 s back-off instead of a third
  // REGISTER.
  ASSERT_TRUE(rig.events.awaitStatus("Sem registro: o servidor recusou o registro (SIP 423) — nova tentativa em 3s"));
  auto requests = registrar.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(expiresOf(requests[0]), "600");
  EXPECT_EQ(expiresOf(requests[1]), "1200");
}

TEST(RegistrationServer, StaleNonceIsAnsweredOnceMoreAndIsNoWrongPassword) {
  auto challenge = [](const char* nonce, bool stale) {
    Answer a{401, "Unauthorized"};
    a.nonce = nonce;
    a.stale = stale;
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Answer> script;  // the answers to the REGISTERs in turn; 200 after the last
    std::string wantStatus;
    size_t wantRequests;
  } cases[] = {
      {"stale nonce", {challenge("n1", false), challenge("n2", true)}, "Disponível", 3},
      {"second challenge without stale",
       {challenge("n1", false), challenge("n2", false)},
       "Sem registro: usuário ou senha inválidos; confira \"Usuário / Ramal\", \"Senha\" e, em Avançado, "
      "\"Usuário de autenticação\" — nova tentativa em 60s",
       2},
      {"stale twice in a row",
       {challenge("n1", false), challenge("n2", true), challenge("n3", true)},
       "Sem registro: usuário ou senha inválidos; confira \"Usuário / Ramal\", \"Senha\" e, em Avançado, "
      "\"Usuário de autenticação\" — nova tentativa em 60s",
       3},
  };
  for (const auto& c : cases) {
    ScriptedRegistrar registrar([&](const sip::Message&, int index) {
      // Requests past the end of the script are accepted with a default answer.
      return static_cast<size_t>(index) < c.script.size() ? c.script[index] : Answer{};
    });
    Rig rig;
    rig.phone->Configure(account(registrar.domain()));
    // On failure the last status shown is printed, to tell which text came instead.
    ASSERT_TRUE(rig.events.awaitStatus(c.wantStatus)) << c.name << ": " << rig.events.statusTexts().back();
    auto requests = registrar.requests();
    EXPECT_EQ(requests.size(), c.wantRequests) << c.name;
    EXPECT_EQ(rig.events.statusTexts(), (std::vector<std::string>{"Conectando…", c.wantStatus})) << c.name;
    // Each answer to a challenge carries the nonce of that challenge, at once, under the same Call-ID.
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].callId(), requests[0].callId()) << c.name;
      EXPECT_EQ(expiresOf(requests[i]), "600") << c.name;
      std::string auth(requests[i].header("Authorization").value_or(""));
      // Request i answers challenge i-1, so request 2 must carry nonce n2.
      EXPECT_NE(auth.find("nonce=\"" + c.script[i - 1].nonce + "\""), std::string::npos) << c.name << " " << auth;
    }
  }
}

TEST(RegistrationServer, RetryAfterIsWaitedOutAndShown) {
  // Retry-After is honoured on 503, 500 and 480, and a leading number followed by a comment, as in
  // "45 (maintenance)", still counts. A Retry-After shorter than the 3 s back-off is raised to it,
  // and on 486 the header is ignored, leaving the back-off.
  struct Case {
    int status;
    const char* reason;
    const char* retryAfter;
    std::chrono::seconds wantWait;
  } cases[] = {
      {503, "Service Unavailable", "120", 120s},
      {500, "Server Internal Error", "45 (maintenance)", 45s},
      {480, "Temporarily Unavailable", "20", 20s},
      {503, "Service Unavailable", "1", 3s},  // never sooner than the back-off
      {486, "Busy Here", "120", 3s},          // not an answer that Retry-After applies to
  };
  for (const auto& c : cases) {
    ScriptedRegistrar registrar(
        [&](const sip::Message&, int index) {
          // Only the first REGISTER fails, so the retry that the wait leads to registers.
          if (index > 0) return Answer{};
          Answer a{c.status, c.reason};
          a.headers = {std::string("Retry-After: ") + c.retryAfter};
          return a;
        });
    Rig rig;
    rig.phone->Configure(account(registrar.domain()));
    std::string want = "Sem registro: o servidor recusou o registro (SIP " + std::to_string(c.status) + ")" +
                       " — nova tentativa em " + std::to_string(c.wantWait.count()) + "s";
    ASSERT_TRUE(rig.events.awaitStatus(want)) << rig.events.statusTexts().back();
    rig.clock.awaitWaiters(1);
    // A second short of the wait nothing may be sent. The final second brings the one retry.
    rig.clock.advance(c.wantWait - 1s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(registrar.requests().size(), 1u) << want;
    rig.clock.advance(1s);
    EXPECT_TRUE(rig.events.awaitStatus("Disponível")) << want;
    EXPECT_EQ(registrar.requests().size(), 2u) << want;
  }
}

TEST(RegistrationServer, RetryAfterOnARefreshDelaysTheSecondTryWithinTheBinding) {
  ScriptedRegistrar registrar([](const sip::Message&, int index) {
    // Index 1 is the first refresh, 30 s after the registration, and it alone fails.
    if (index != 1) return Answer{};
    Answer a{503, "Service Unavailable"};
    a.headers = {"Retry-After: 10"};
    return a;
  });
  Rig rig;
  rig.phone->Configure(account(registrar.domain()));
  ASSERT_TRUE(rig.events.awaitStatus("Disponível"));
  rig.clock.awaitWaiters(1);
  rig.clock.advance(30s);
  ASSERT_TRUE(registrar.awaitRequests(2));
  // Not the usual 2 s pause: the server asked for 10.
  rig.clock.awaitWaiters(1);
  rig.clock.advance(9s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(registrar.requests().size(), 2u);
  rig.clock.advance(1s);
  ASSERT_TRUE(registrar.awaitRequests(3));
  std::this_thread::sleep_for(100ms);
  // A refresh that fails and is retried inside the still valid binding shows no status of its own.
  EXPECT_EQ(rig.events.statusTexts(), (std::vector<std::string>{"Conectando…", "Disponível"}));
}

TEST(RegistrationServer, OneCallIdAndARisingCSeqUntilTheAccountChanges) {
  ScriptedRegistrar registrar([](const sip::Message&, int index) {
    // The two failures back off 3 s and then 6 s, so the REGISTER that succeeds goes out at 9 s
    // and its refresh at 39 s.
    return index < 2 ? Answer{500, "Server Internal Error"} : Answer{};
  });
  Rig rig;
  registrar.useClock(&rig.clock);
  config::Settings s = account(registrar.domain());
  rig.phone->Configure(s);
  // Two failed attempts, each on a user agent of its own, then a registration, a refresh, a reconnection.
  ASSERT_TRUE(rig.events.awaitStatus("Sem registro: o servidor recusou o registro (SIP 500) — nova tentativa em 3s"));
  rig.clock.awaitWaiters(1);
  rig.clock.advance(3s);
  ASSERT_TRUE(rig.events.awaitStatus("Sem registro: o servidor recusou o registro (SIP 500) — nova tentativa em 6s"));
  rig.clock.awaitWaiters(1);
  rig.clock.advance(6s);
  ASSERT_TRUE(rig.events.awaitStatus("Disponível"));
  rig.clock.awaitWaiters(1);
  rig.clock.advance(30s);
  ASSERT_TRUE(registrar.awaitRequests(4));
  // Reconnect unregisters and registers again at once, without moving the clock.
  rig.phone->Reconnect();
  ASSERT_TRUE(rig.events.awaitStatus("Disponível", 2));
  ASSERT_TRUE(registrar.awaitRequests(6));  // the unregister and the new REGISTER

  // A new username is a new account. The old binding is removed, and the new one is made.
  s.Account.Username = "1002";
  rig.phone->Configure(s);
  ASSERT_TRUE(rig.events.awaitStatus("Disponível", 3));
  ASSERT_TRUE(registrar.awaitRequests(8));
  printWire(registrar);

  auto requests = registrar.requests();
  // Requests 0 to 6 span the two failed attempts, the registration, the refresh, the reconnection
  // and the old account's removal. All of them share one Call-ID with a CSeq that rises each time.
  for (size_t i = 1; i < 7; ++i) {
    EXPECT_EQ(requests[i].callId(), requests[0].callId()) << i;
    EXPECT_GT(requests[i].cseq()->number, requests[i - 1].cseq()->number) << i;
  }
  EXPECT_EQ(expiresOf(requests[4]), "0");
  EXPECT_EQ(expiresOf(requests[6]), "0");  // the old account's binding goes under the old Call-ID
  EXPECT_NE(requests[7].callId(), requests[0].callId());
  // The clock is never moved after the refresh, so the reconnection and the account change all
  // read 39.
  EXPECT_EQ(wireSeconds(registrar), (std::vector<int64_t>{0, 3, 9, 39, 39, 39, 39, 39}));
}
