// A hold that meets the far end's hang-up is no failure to report: the call ends, nothing else is said. A hold the
// far end refuses while the call goes on is reported once: in the answer to whoever asked for it (the user's click),
// by the error event when nobody did (the phone holding a call itself).
#include <gtest/gtest.h>

#include <future>

#include "base/user_error_text.hpp"
#include "phone/in_call_failure.hpp"
#include "raw_far_call.hpp"

using namespace std::chrono_literals;
using namespace tesk;
using namespace tesk::phone;
namespace peers = tesk::sip::testing;

TEST(CallHold, FarEndHangingUpDuringTheHoldIsNoError) {
  enum class FarEnd { ByeBefore487, ByeAfter487, Refuses };
  struct Case {
    const char* name;
    FarEnd farEnd;
    int status = 0;
    const char* reason = "";
    const char* error = "";  // what the hold answers; empty for nothing
    const char* told = "";   // what the user reads of it: chosen by the status alone
    bool byPhone = false;    // the phone holds the call itself (before another call), nobody waits for an answer
  } cases[] = {
      {"BYE, then 487 to the re-INVITE", FarEnd::ByeBefore487},
      {"487 to the re-INVITE, then BYE", FarEnd::ByeAfter487},
      {"488 while the call goes on", FarEnd::Refuses, 488, "Not Acceptable Here", "re-INVITE: 488 Not Acceptable Here",
       "a central recusou (SIP 488: mídia não aceita)"},
      {"408 whose reason reads like a time-out", FarEnd::Refuses, 408, "Request Timeout",
       "re-INVITE: 408 Request Timeout", "a central não obteve resposta a tempo (SIP 408)"},
      {"403 whose reason names other causes", FarEnd::Refuses, 403, "Connection refused: no such host, timeout",
       "re-INVITE: 403 Connection refused: no such host, timeout", "a central recusou (SIP 403: não autorizado)"},
      {"488 to the phone's own hold", FarEnd::Refuses, 488, "Not Acceptable Here", "",
       "a central recusou (SIP 488: mídia não aceita)", true},
  };
  for (const auto& k : cases) {
    tesk::phone::testing::RawFarCall raw;
    ASSERT_TRUE(raw.connect()) << k.name;
    auto& [phoneSide, far, farRtp, call, answered, rig, c] = raw;

    auto held = std::async(std::launch::async, [&] {
      if (!k.byPhone) return rig.phone->ToggleHold(c->ID);
      rig.phone->holdOthers(nullptr);
      return Error{};
    });
    auto reinvite = far.expect("INVITE");
    ASSERT_TRUE(reinvite) << k.name;
    auto bye = [&] {
      far.send(call.inDialog("BYE", 2, ""), phoneSide.port);
      auto ok = far.expectFinal("BYE", 2);
      ASSERT_TRUE(ok) << k.name;
      EXPECT_EQ(ok->status(), 200) << k.name;
    };
    // The ACK of a refusal is sent as the refusal arrives: after it the hold has its answer in hand.
    auto refuse = [&](int status, const std::string& reason) {
      far.send(peers::rawAnswer(*reinvite, status, reason, far));
      EXPECT_TRUE(far.expect("ACK")) << k.name;
    };
    switch (k.farEnd) {
      case FarEnd::ByeBefore487:
        bye();
        refuse(487, "Request Terminated");
        break;
      case FarEnd::ByeAfter487:
        refuse(487, "Request Terminated");
        bye();
        break;
      case FarEnd::Refuses:
        refuse(k.status, k.reason);
        break;
    }
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready) << k.name;
    Error answer = held.get();
    EXPECT_EQ(answer.text(), k.error) << k.name;
    std::vector<std::string> errors;
    for (const auto& [name, payload] : rig.events.all()) {
      if (name == "error") errors.push_back(payload.get<std::string>());
    }
    if (k.byPhone) {
      EXPECT_EQ(errors, std::vector<std::string>{std::string("Falha ao colocar em espera: ") + k.told}) << k.name;
    } else {
      EXPECT_EQ(userErrorText(answer), *k.error ? k.told : "") << k.name;
      EXPECT_EQ(errors, std::vector<std::string>{}) << k.name << ": told twice";
    }
    EXPECT_NE(c->State(), "held") << k.name;
    answered.dialog->close();
    rig.phone.reset();
  }
}

// A far end that never answers the re-INVITE: the hold (or the resume) gives up at its time limit and answers so,
// once and in words about the other side (not the server), and the call, as it was, takes the next click.
TEST(CallHold, AHoldOrResumeNobodyAnswersIsToldAndCanBeTriedAgain) {
  const struct {
    const char* name;
    bool heldFirst;
    const char* state;  // the call's state after the failure
    const char* told;
  } cases[] = {
      {"hold", false, "active", "o outro lado não respondeu a tempo; a chamada continua sem espera"},
      {"resume", true, "held", "o outro lado não respondeu a tempo; a chamada continua em espera"},
  };
  for (const auto& k : cases) {
    tesk::phone::testing::RawFarCall raw;
    ASSERT_TRUE(raw.connect()) << k.name;
    auto& [phoneSide, far, farRtp, call, answered, rig, c] = raw;
    if (k.heldFirst) {
      auto held = std::async(std::launch::async, [&] { return rig.phone->ToggleHold(c->ID); });
      auto reinvite = far.expect("INVITE");
      ASSERT_TRUE(reinvite) << k.name;
      sip::Message ok = peers::rawAnswer(*reinvite, 200, "OK", far);
      ok.setBody(peers::plainSdp(farRtp.port(), "recvonly"), "application/sdp");
      far.send(ok);
      ASSERT_TRUE(far.expect("ACK")) << k.name;
      ASSERT_FALSE(held.get()) << k.name;
      ASSERT_EQ(c->State(), "held") << k.name;
    }
    auto toggled = std::async(std::launch::async, [&] { return rig.phone->ToggleHold(c->ID); });
    ASSERT_TRUE(far.expect("INVITE")) << k.name;  // and never answered: the transaction's 64*T1 runs out
    ASSERT_EQ(toggled.wait_for(30s), std::future_status::ready) << k.name;
    Error answer = toggled.get();
    EXPECT_TRUE(answer) << k.name << " fails";
    EXPECT_EQ(userErrorText(answer), k.told) << k.name;
    std::vector<std::string> errors;
    for (const auto& [name, payload] : rig.events.all()) {
      if (name == "error") errors.push_back(payload.get<std::string>());
    }
    EXPECT_EQ(errors, std::vector<std::string>{}) << k.name << ": told twice";
    EXPECT_EQ(c->State(), k.state) << k.name;
    // The next click sends a new re-INVITE.
    auto again = std::async(std::launch::async, [&] { return rig.phone->ToggleHold(c->ID); });
    ASSERT_TRUE(far.expect("INVITE")) << k.name << ": the next click is not ignored";
    answered.dialog->close();
    (void)again.wait_for(30s);
    rig.phone.reset();
  }
}

// Inside a call a silence is the other side's (hold, resume, transfer): what the user reads names neither the server
// nor its address; every other failure keeps what happened, for the user's words chosen from it.
TEST(InCallFailure, ASilentFarEndIsTheOtherSideAndTheRestIsKept) {
  const struct {
    Error err;
    const char* told;
  } cases[] = {
      {fail(ErrorKind::NoAnswer, "context deadline exceeded"),
       "o outro lado não respondeu a tempo; a chamada continua com você"},
      {fail(ErrorKind::NoAnswer, "timeout: no answer to REFER from 10.0.0.9:5060"),
       "o outro lado não respondeu a tempo; a chamada continua com você"},
      {sipRefusal("re-INVITE", 488, "timeout"), "a central recusou (SIP 488: mídia não aceita)"},
      {fail("chamada sem diálogo ativo"), "chamada sem diálogo ativo"},
  };
  for (const auto& k : cases) {
    Error got = inCallFailure(k.err, "a chamada continua com você");
    EXPECT_EQ(userErrorText(got), k.told) << k.err.text();
    if (k.err.kind() != ErrorKind::NoAnswer) {
      EXPECT_EQ(got.kind(), k.err.kind()) << k.err.text();
      EXPECT_EQ(got.sipStatus(), k.err.sipStatus()) << k.err.text();
    }
  }
}

// An answered call whose ACK never comes is ended by this side; the user is told why, not left to watch it
// vanish.
TEST(CallEnd, AnAnswerNeverAcknowledgedEndsTheCallWithAWord) {
  tesk::phone::testing::RawFarCall raw;
  ASSERT_TRUE(raw.connect(/*ack=*/false));
  auto& [phoneSide, far, farRtp, call, answered, rig, c] = raw;
  std::thread running([&, dialog = answered.dialog] { c->run(dialog->context()); });
  auto bye = far.expect("BYE", 10000ms);
  ASSERT_TRUE(bye) << "64*T1 without an ACK";
  far.send(peers::rawAnswer(*bye, 200, "OK", far));
  auto told = rig.events.awaitWhere("error", [](const nlohmann::json&) { return true; });
  running.join();
  ASSERT_TRUE(told) << "the user hears why the call ended";
  EXPECT_EQ(told->get<std::string>(),
            "A chamada foi encerrada: o outro lado não confirmou o atendimento (faltou o ACK); a rede ou o NAT pode "
            "estar bloqueando as respostas");
  EXPECT_EQ(c->State(), "ended");
  rig.phone.reset();
}
