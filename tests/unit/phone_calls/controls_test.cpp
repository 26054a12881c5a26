// The call control operations on calls without a network: choice of the call, fallbacks and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "call_rig.hpp"
#include "media/stream.hpp"
#include "phone/media_io.hpp"

using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::CallRig;

namespace {
std::optional<std::string> decisionOf(Call& c) {
  Context now = Context::background().withCancel();
  now.cancel();
  return c.decision.take(now);
}
}  // namespace

TEST(CallControls, AnswerAndRejectPreferTheRingingCall) {
  CallRig rig;
  auto active = rig.call("in", "active");
  rig.phone->setActive(active->ID);
  auto ringing = rig.call("in", "ringing");

  EXPECT_FALSE(rig.phone->Answer(""));
  EXPECT_EQ(ringing->State(), "answering");
  EXPECT_EQ(active->State(), "held");  // held first: it had no dialog, so nothing went on the wire
  EXPECT_EQ(decisionOf(*ringing), std::optional<std::string>("answer"));
  EXPECT_EQ(rig.phone->Answer(ringing->ID).text(), "nenhuma chamada tocando");  // a second answer
  EXPECT_EQ(rig.phone->Answer("c99").text(), "nenhuma chamada tocando");

  auto second = rig.call("in", "ringing");
  rig.phone->Reject("");
  EXPECT_TRUE(second->Info().Rejected);
  EXPECT_EQ(decisionOf(*second), std::optional<std::string>("reject"));
  second->setState("answering");  // as if its handler had moved on
  EXPECT_EQ(rig.phone->Answer("").text(), "nenhuma chamada tocando");  // nothing rings: the held active call
}

TEST(CallControls, HangupFallbacks) {
  CallRig rig;
  rig.phone->Hangup("");  // empty table: nothing
  rig.phone->Hangup("c42");

  auto ringing = rig.call("in", "ringing");
  rig.phone->Hangup("c42");  // unknown id, nothing established: the ringing call is refused
  EXPECT_EQ(decisionOf(*ringing), std::optional<std::string>("reject"));

  auto held = rig.call("in", "held");
  rig.phone->Hangup("");  // no active call, one established: the first call in the table
  EXPECT_TRUE(ringing->Info().Rejected);
  EXPECT_EQ(decisionOf(*ringing), std::optional<std::string>("reject"));
  EXPECT_EQ(held->State(), "held");
}

TEST(CallControls, HoldSwitchAndMute) {
  CallRig rig;
  EXPECT_FALSE(rig.phone->ToggleHold(""));
  EXPECT_FALSE(rig.phone->SwitchTo("c9"));
  rig.phone->ToggleMute("c9");

  auto first = rig.call("out", "active");
  rig.phone->setActive(first->ID);
  auto second = rig.call("out", "held");
  EXPECT_FALSE(rig.phone->ToggleHold(""));
  EXPECT_EQ(first->State(), "held");
  EXPECT_EQ(rig.phone->ActiveID(), first->ID);  // a held call stays the active one

  EXPECT_FALSE(rig.phone->SwitchTo(second->ID));
  EXPECT_EQ(second->State(), "active");
  EXPECT_EQ(rig.phone->ActiveID(), second->ID);
  EXPECT_EQ(first->State(), "held");

  auto dialling = rig.call("out", "calling");
  EXPECT_FALSE(rig.phone->SwitchTo(dialling->ID));  // not held: only made active
  EXPECT_EQ(rig.phone->ActiveID(), dialling->ID);
  EXPECT_EQ(second->State(), "active");
  EXPECT_FALSE(rig.phone->ToggleHold(dialling->ID));  // a dialling call cannot be held
  EXPECT_EQ(dialling->State(), "calling");

  rig.phone->ToggleMute(second->ID);
  EXPECT_TRUE(second->Info().Muted);
  rig.phone->ToggleMute(second->ID);
  EXPECT_FALSE(second->Info().Muted);
}

TEST(CallControls, TransferErrors) {
  CallRig rig;
  EXPECT_EQ(rig.phone->Transfer("1002", "").text(), "sem chamada ativa");
  EXPECT_EQ(rig.phone->AttendedTransfer("", "").text(), "escolha duas chamadas diferentes");

  auto a = rig.call("out", "active");
  rig.phone->setActive(a->ID);
  auto b = rig.call("in", "active");
  EXPECT_EQ(rig.phone->Transfer("1002", "c77").text(), "sem chamada ativa");
  EXPECT_EQ(rig.phone->Transfer("  ", "").text(), "número vazio");
  EXPECT_EQ(rig.phone->Transfer("1002", "").text(), "chamada sem diálogo ativo");  // no dialog to send in
  EXPECT_EQ(rig.phone->AttendedTransfer("", a->ID).text(), "escolha duas chamadas diferentes");
  EXPECT_EQ(rig.phone->AttendedTransfer(a->ID, "c77").text(), "escolha duas chamadas diferentes");
  EXPECT_EQ(rig.phone->AttendedTransfer(a->ID, b->ID).text(), "a chamada de destino não foi atendida");
}

TEST(CallControls, DialAndPickupNeedTheRegistration) {
  CallRig rig;
  EXPECT_EQ(rig.phone->Dial("1002").error().text(), "telefone não registrado");
  EXPECT_EQ(rig.phone->Pickup("").error().text(), "telefone não registrado");
  EXPECT_TRUE(rig.phone->Calls().empty());
  rig.phone->SendDTMF("", "");  // nothing at all
  rig.phone->SendDTMF("5", "c3");  // no call: a dial-pad tone only
  EXPECT_EQ(rig.events.size(), 0u);
}

// Every operation given the empty identifier with no active call, or an identifier that names no call. The table
// holds one established call that is not the active one: only the hang-up falls back to it.
TEST(CallControls, FallbacksWhenNoCallIsFound) {
  struct Case {
    const char* name;
    std::function<std::string(Phone&, const std::string& id, const std::string& other)> op;
    std::string error;
    std::string stateAfter = "held";
    std::vector<std::string> events = {};
  } cases[] = {
      {"Hangup", [](Phone& p, auto& id, auto&) { p.Hangup(id); return std::string(); }, "", "ended", {"ended"}},
      {"ToggleMute", [](Phone& p, auto& id, auto&) { p.ToggleMute(id); return std::string(); }, ""},
      {"ToggleHold", [](Phone& p, auto& id, auto&) { return p.ToggleHold(id).text(); }, ""},
      {"SwitchTo", [](Phone& p, auto& id, auto&) { return p.SwitchTo(id).text(); }, ""},
      {"SendDTMF", [](Phone& p, auto& id, auto&) { p.SendDTMF("5", id); return std::string(); }, ""},
      {"Transfer", [](Phone& p, auto& id, auto&) { return p.Transfer("1002", id).text(); }, "sem chamada ativa"},
      {"AttendedTransfer first", [](Phone& p, auto& id, auto& other) { return p.AttendedTransfer(id, other).text(); },
       "escolha duas chamadas diferentes"},
      {"AttendedTransfer second", [](Phone& p, auto& id, auto& other) { return p.AttendedTransfer(other, id).text(); },
       "escolha duas chamadas diferentes"},
      {"ToggleRecording", [](Phone& p, auto& id, auto&) { return p.ToggleRecording(id).text(); }, ""},
  };
  for (const auto& c : cases) {
    for (const std::string id : {"", "c99"}) {
      CallRig rig;
      auto held = rig.call("in", "held");
      ASSERT_EQ(rig.phone->ActiveID(), "");
      EXPECT_EQ(c.op(*rig.phone, id, held->ID), c.error) << c.name << " id '" << id << "'";
      EXPECT_EQ(held->State(), c.stateAfter) << c.name << " id '" << id << "'";
      EXPECT_FALSE(held->Info().Muted || held->Info().Recording) << c.name;
      std::vector<std::string> names;
      for (const auto& [name, payload] : rig.events.all()) names.push_back(name);
      EXPECT_EQ(names, c.events) << c.name << " id '" << id << "'";
    }
  }
}

namespace {
// A telephone-event writer that takes its time, as a real one does over several packets.
struct SlowDtmf : media::DtmfWriter {
  std::mutex mu;
  std::string sent;
  Error writeDigit(char digit) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::lock_guard lk(mu);
    sent += digit;
    return {};
  }
};
}  // namespace

// Digits travel on the phone's own tasks: the phone's end waits for them, and the mode picks the way.
TEST(CallControls, DtmfTasksEndWithThePhone) {
  CallRig rig;
  auto writer = std::make_shared<SlowDtmf>();
  auto c = rig.call("out", "active");
  rig.phone->setActive(c->ID);
  {
    std::lock_guard lk(c->mu);
    c->g.media = std::make_shared<MediaIO>();
    c->g.media->dtmf = [writer] { return writer; };
  }
  config::Settings s = config::Defaults();
  s.Account.Enabled = false;
  for (const char* mode : {"RFC2833", "info", "anything"}) {
    s.Calls.DTMFMode = mode;
    rig.phone->Configure(s);
    rig.phone->SendDTMF(std::string(1, mode[0]), "");  // upper-cased: R, I, A
  }
  s.Calls.DTMFMode = "INFO";  // by INFO: the call has no dialog, so it fails with a warning and writes nothing
  rig.phone->Configure(s);
  rig.phone->SendDTMF("9", c->ID);
  rig.phone->SendDTMF("12", c->ID);
  c->setState("held");
  rig.phone->SendDTMF("3", c->ID);  // only an active call sends
  rig.phone.reset();
  std::string sent = writer->sent;
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, "AIR");
}
