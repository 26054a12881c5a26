#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "call_rig.hpp"

using namespace tesk;
using namespace tesk::phone;
using tesk::phone::testing::CallRig;

TEST(CallTable, IdentifiersCountUpAndAreNeverReused) {
  CallRig rig;
  auto c1 = rig.call("in", "ringing");
  auto c2 = rig.call("out", "calling");
  EXPECT_EQ(c1->ID, "c1");
  EXPECT_EQ(c2->ID, "c2");
  c1->finish("cancel");
  auto c3 = rig.call("in", "");
  EXPECT_EQ(c3->ID, "c3");
  std::vector<std::string> ids;
  for (const auto& c : rig.phone->list()) ids.push_back(c->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(rig.phone->get("c1"), nullptr);
  EXPECT_EQ(rig.phone->get(""), nullptr);  // no active call
  EXPECT_EQ(rig.phone->get("c2"), c2);
}

TEST(CallTable, NextActiveCallWhenTheActiveOneLeaves) {
  struct Case {
    const char* name;
    std::vector<std::string> others;  // states of the other calls, in table order
    bool endActive;
    std::string want;  // the new active id ("" for none); the ending call is c1
  } cases[] = {
      {"held call takes over", {"held"}, true, "c2"},
      {"first established in table order", {"ringing", "active", "held"}, true, "c3"},
      {"only ringing and dialling calls", {"ringing", "calling", "early"}, true, ""},
      {"another call ends", {"active"}, false, "c1"},
  };
  for (const auto& c : cases) {
    CallRig rig;
    auto first = rig.call("out", "active");
    rig.phone->setActive(first->ID);
    std::vector<std::shared_ptr<Call>> others;
    for (const auto& s : c.others) others.push_back(rig.call("in", s));
    (c.endActive ? first : others.back())->finish("hangup");
    EXPECT_EQ(rig.phone->ActiveID(), c.want) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(rig.phone->get("")->ID, c.want) << c.name;
    }
  }
}

TEST(CallTable, EstablishedAndRingingSets) {
  CallRig rig;
  rig.call("in", "ringing");
  rig.call("out", "ringing");  // an outgoing call never counts as ringing
  rig.call("in", "answering");
  rig.call("in", "held");
  rig.call("out", "active");
  auto ids = [](const std::vector<std::shared_ptr<Call>>& v) {
    std::vector<std::string> out;
    for (const auto& c : v) out.push_back(c->ID);
    return out;
  };
  EXPECT_EQ(ids(rig.phone->ringing()), std::vector<std::string>{"c1"});
  EXPECT_EQ(ids(rig.phone->established()), (std::vector<std::string>{"c4", "c5"}));
  EXPECT_TRUE(rig.phone->hasCalls());
}

// The playback devices the engine has open; a restarted ringtone opens new ones.
std::set<uint64_t> openDevices(CallRig& rig) {
  std::set<uint64_t> out;
  for (const auto& d : rig.backend->running()) out.insert(d.serial);
  return out;
}

bool noneOf(const std::set<uint64_t>& now, const std::set<uint64_t>& gone) {
  return std::none_of(gone.begin(), gone.end(), [&](uint64_t s) { return now.count(s) > 0; });
}

// Stopped players let go of their devices on the audio thread, a moment after the call that stopped
// them; a sanitizer build on a busy machine can hold that thread back for seconds.
bool closedEventually(CallRig& rig, const std::set<uint64_t>& gone) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
    if (noneOf(openDevices(rig), gone)) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The engine hears of ring mode changes on the phone's ringer thread: a test waits for what is due.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(RingMode, EngineHearsOnlyOfChanges) {
  ManualClock audioClock;  // a beep started by the call-waiting tone never ends by itself here
  CallRig rig(&systemClock(), &audioClock);
  auto first = rig.call("in", "ringing");
  rig.phone->updateRinging();
  EXPECT_EQ(rig.phone->ringMode(), "loud");
  ASSERT_TRUE(eventually([&] { return !openDevices(rig).empty(); }));
  EXPECT_TRUE(eventually([&] { return rig.engine.IsRinging(); }));
  auto loud = openDevices(rig);

  auto second = rig.call("in", "ringing");
  rig.phone->updateRinging();
  second->finish("rejected");  // one of two ringing calls refused: still loud, nothing restarted
  EXPECT_EQ(openDevices(rig), loud);

  auto talking = rig.call("out", "active");
  rig.phone->updateRinging();  // loud -> quiet: the beep replaces the ringtone
  EXPECT_EQ(rig.phone->ringMode(), "quiet");
  EXPECT_TRUE(closedEventually(rig, loud));
  EXPECT_TRUE(eventually([&] { return rig.engine.IsRinging(); }));
  // The call-waiting beep starts on the engine's timer thread; wait for it, or it would count as a new ringtone.
  std::set<uint64_t> quiet;
  ASSERT_TRUE(eventually([&] { return !(quiet = openDevices(rig)).empty(); }));
  ASSERT_EQ(quiet.size(), 1u) << "the beep alone";

  talking->finish("hangup");  // quiet -> loud: the ringtone comes back
  std::set<uint64_t> again;
  ASSERT_TRUE(eventually([&] {
    again.clear();
    for (uint64_t s : openDevices(rig)) {
      if (!quiet.count(s)) again.insert(s);
    }
    return !again.empty();
  }));
  EXPECT_TRUE(noneOf(again, loud));

  first->finish("cancel");  // nothing rings any more
  EXPECT_EQ(rig.phone->ringMode(), "");
  EXPECT_TRUE(closedEventually(rig, again));
  EXPECT_TRUE(eventually([&] { return !rig.engine.IsRinging(); }));
}

TEST(CallSnapshot, FreshOutgoingCallAndItsJson) {
  CallRig rig;
  auto c = rig.call("out", "calling", "5551234");
  CallInfo info = c->Info();
  EXPECT_EQ(info.State, "calling");
  EXPECT_GT(info.StartTime, 1'700'000'000'000);
  EXPECT_EQ(info.AnswerTime, 0);
  EXPECT_EQ(info.EndTime, 0);
  nlohmann::ordered_json j = info;
  EXPECT_EQ(j.dump(),
            R"({"id":"c1","direction":"out","number":"5551234","name":"","state":"calling","startTime":)" +
                std::to_string(info.StartTime) +
                R"(,"answerTime":0,"endTime":0,"muted":false,"recording":false,"codec":"","secure":false,)"
                R"("missed":false,"rejected":false,"dnd":false,"cause":""})");
  EXPECT_FALSE(nlohmann::json(c->InfoWith(nlohmann::json::object())).contains("extra"));
  EXPECT_EQ(nlohmann::json(c->InfoWith({{"waiting", true}}))["extra"], (nlohmann::json{{"waiting", true}}));
}

TEST(CallSnapshot, EndedIsFinalAndSendsNoCallEvent) {
  CallRig rig;
  auto c = rig.call("in", "");
  {
    std::lock_guard lk(c->mu);
    c->g.rejected = true;
    c->g.dnd = true;
  }
  c->finish("dnd");
  c->setState("active");
  EXPECT_FALSE(c->changeState("calling", "early"));
  c->notify();
  c->setMuted(true);
  ASSERT_EQ(rig.events.size(), 1u);
  auto ended = rig.events.all().front();
  EXPECT_EQ(ended.first, "ended");
  EXPECT_EQ(ended.second["state"], "ended");
  EXPECT_EQ(ended.second["rejected"], true);
  EXPECT_EQ(ended.second["dnd"], true);
  EXPECT_EQ(ended.second["answerTime"], 0);
  EXPECT_GT(ended.second["endTime"].get<int64_t>(), 0);
  EXPECT_TRUE(rig.phone->Calls().empty());
}

TEST(CallEnd, NoAnswerTimeoutSetsTheCause) {
  CallRig rig;
  auto c = rig.call("in", "ringing");
  c->finish("timeout");
  EXPECT_EQ(c->Info().Cause, "Sem resposta");
}

// The far end's BYE and local hang-ups race; exactly one teardown and one "ended" event.
TEST(CallEnd, TeardownRunsOnceWhenHangupsRace) {
  for (int round = 0; round < 30; ++round) {
    CallRig rig;
    auto c = rig.call("in", "answering");
    Context dialog = Context::background().withCancel();
    std::thread runner([&] { c->run(dialog); });
    std::vector<std::thread> hangers;
    for (int i = 0; i < 3; ++i) hangers.emplace_back([&] { c->Hangup(); });
    dialog.cancel();
    for (auto& t : hangers) t.join();
    runner.join();
    int ended = 0;
    for (const auto& [name, payload] : rig.events.all()) ended += name == "ended";
    EXPECT_EQ(ended, 1) << "round " << round;
    EXPECT_FALSE(rig.phone->hasCalls());
    EXPECT_TRUE(c->Info().Rejected);
  }
}

TEST(CallEnd, HangupWhileRingingQueuesARejectUnlessAnAnswerCameFirst) {
  CallRig rig;
  auto answered = rig.call("in", "ringing");
  ASSERT_TRUE(answered->decision.offer("answer"));
  answered->Hangup();
  EXPECT_EQ(answered->decision.take(Context::background()), std::optional<std::string>("answer"));
  EXPECT_TRUE(answered->Info().Rejected);
  EXPECT_TRUE(rig.phone->hasCalls());  // the handler, not the hang-up, ends a ringing call

  auto refused = rig.call("in", "ringing");
  refused->Hangup();
  EXPECT_EQ(refused->decision.take(Context::background()), std::optional<std::string>("reject"));
}

TEST(CallRun, ConnectedCallBecomesActiveAndReportsStatsEvery2s) {
  ManualClock clock;
  CallRig rig(&clock);
  auto other = rig.call("out", "active");
  rig.phone->setActive(other->ID);
  auto c = rig.call("in", "answering");
  Context dialog = Context::background().withCancel();
  std::thread runner([&] { c->run(dialog); });
  clock.awaitWaiters(1);
  EXPECT_EQ(rig.phone->ActiveID(), c->ID);  // an incoming call takes the active role
  EXPECT_EQ(c->State(), "active");
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(rig.events.awaitEvent("stats"));
  dialog.cancel();  // the far end's BYE
  runner.join();
  std::vector<std::string> names;
  for (const auto& [name, payload] : rig.events.all()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"call", "stats", "ended"}));
  auto stats = rig.events.all()[1].second;
  EXPECT_EQ(stats["id"], c->ID);
  EXPECT_EQ(stats["rx"], 0);
  EXPECT_EQ(rig.phone->ActiveID(), other->ID);
}

TEST(CallRun, HangupBeforeTheRunLeavesTheCallEnded) {
  CallRig rig;
  auto c = rig.call("in", "answering");
  c->Hangup();
  c->run(Context::background());
  EXPECT_EQ(c->State(), "ended");
  EXPECT_EQ(c->Info().AnswerTime, 0);
  EXPECT_EQ(rig.phone->ActiveID(), "");
}
