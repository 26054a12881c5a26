// Phone events as the shell reacts to them: popups, the main window, flashing, notifications, the
// tray, and every event passed on unchanged.
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "stand_ins.hpp"

using namespace tesk;
using namespace tesk::app;
using namespace tesk::app::testing;

namespace {

// Reads back where each open popup was last placed, in the order popupIds() lists them; every id
// must have a window named popup-<id> in the rig.
std::vector<Point> popupPositions(Rig& rig) {
  std::vector<Point> out;
  for (const std::string& id : rig.service->popupIds()) out.push_back(rig.desktop.popups["popup-" + id]->position);
  return out;
}

// Polls a condition that another thread makes true soon.
bool eventually(const std::function<bool()>& done) {
  // Checks every 10 ms for up to 500 tries, about five seconds, then reports the condition one
  // last time.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

}  // namespace

TEST(PhoneEvents, BeforeTheDesktopExistsNothingHappens) {
  Rig rig;
  // With no desktop set, the service drops events entirely: not even the status is kept.
  rig.service->setDesktop(nullptr, nullptr);
  rig.service->onPhoneEvent("status", Json{{"state", "online"}, {"text", "Registrado"}});
  rig.service->onPhoneEvent("incoming", callInfo("c1", "in", "ringing"));
  EXPECT_EQ(rig.service->lastStatus().state, "");
  EXPECT_TRUE(rig.desktop.events().empty());
  EXPECT_TRUE(rig.journal.entries().empty());
}

TEST(PhoneEvents, EveryEventIsPassedOnUnchanged) {
  Rig rig;
  const std::pair<std::string, Json> sent[] = {
      {"stats", Json{{"id", "c1"}, {"rx", 10}, {"lossPct", 0.5}}},
      {"error", "falha"},
      {"info", "aviso"},
      {"somethingNew", Json::array({1, 2})},
      {"status", Json{{"state", "online"}, {"text", "Registrado"}}},
  };
  // Payloads of any shape, including unknown event names, go to the pages as they are.
  for (const auto& [name, payload] : sent) rig.service->onPhoneEvent(name, payload);
  const std::vector<std::pair<std::string, Json>> want(std::begin(sent), std::end(sent));
  EXPECT_EQ(rig.desktop.events(), want);
  // The phone core words its errors where they happen: a file name holding another cause's words is not
  // searched here.
  const std::string cut = "A gravação foi cortada ao encerrar: o disco não respondeu a tempo. O que já estava gravado "
                          "ficou em /g/2026_recebida_Connection refused_timeout.wav";
  rig.service->onPhoneEvent("error", cut);
  EXPECT_EQ(rig.desktop.events().back(), (std::pair<std::string, Json>{"error", cut}));
  // Only the status touched anything else: it is kept and the tray shows it.
  EXPECT_EQ(rig.service->lastStatus().text, "Registrado");
  ASSERT_TRUE(rig.desktop.tray);
  EXPECT_EQ(rig.desktop.tray->tooltip, "Morlind Tesk — Registrado");
  // Seven entries: the five listed events, the long error, and one tray refresh from the status.
  EXPECT_EQ(rig.journal.entries().size(), 7u);  // six events and one tray
}

TEST(PhoneEvents, IncomingOpensAStackedPopupAndItsRelayout) {
  Rig rig;
  rig.desktop.foreground = 77;
  for (const char* id : {"c1", "c2", "c3"}) rig.service->onPhoneEvent("incoming", callInfo(id, "in", "ringing"));
  ASSERT_EQ(rig.desktop.popupSpecs.size(), 3u);
  const PopupSpec& first = rig.desktop.popupSpecs[0];
  EXPECT_EQ(first.name, "popup-c1");
  EXPECT_EQ(first.title, "Chamada de Ana (100)");
  EXPECT_EQ(first.path, "/popup.html#c1");
  // The same places popupPosition gives for a 1920 by 1040 work area: each later popup sits 160
  // higher, so c3 opens at 874 - 320 = 554.
  EXPECT_EQ(first.position, (Point{1524, 874}));
  EXPECT_EQ(rig.desktop.popupSpecs[2].position, (Point{1524, 554}));
  EXPECT_EQ(popupPositions(rig), (std::vector<Point>{{1524, 874}, {1524, 714}, {1524, 554}}));
  // Every incoming popup schedules one relayout timer of kPopupRelayout.
  EXPECT_EQ(rig.desktop.timers, std::vector<std::chrono::milliseconds>(3, kPopupRelayout));
  EXPECT_EQ(rig.desktop.eventsNamed("incoming").size(), 3u);
  // The snapshot each popup opened with is what the popup page gets.
  auto info = rig.service->PopupInfo("c2");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["call"]["id"], "c2");
  EXPECT_EQ((*info)["settings"]["notifications"]["popupPosition"], "bottom-right");

  // Closing the first moves the others up; a popup that reports no height counts as 150.
  rig.desktop.popups["popup-c3"]->reportedHeight = 0;
  rig.service->onPhoneEvent("ended", callInfo("c1", "in", "ended"));
  EXPECT_TRUE(rig.desktop.popups["popup-c1"]->closed);
  EXPECT_EQ(popupPositions(rig), (std::vector<Point>{{1524, 874}, {1524, 714}}));
  auto gone = rig.service->PopupInfo("c1");
  // A closed popup still gets an answer, with an empty call: id "" and startTime 0.
  EXPECT_EQ((*gone)["call"]["id"], "");
  EXPECT_EQ((*gone)["call"]["startTime"], 0);
}

TEST(PhoneEvents, CenterStacksDownward) {
  Rig rig;
  rig.setSettings(R"({"notifications": {"popupPosition": "center"}})");
  rig.service->onPhoneEvent("incoming", callInfo("c1", "in", "ringing"));
  rig.service->onPhoneEvent("incoming", callInfo("c2", "in", "ringing"));
  // Centered on 1920 by 1040: x = (1920 - 380) / 2 = 770 and y = (1040 - 150) / 2 = 445; the next
  // popup goes 160 below rather than above.
  EXPECT_EQ(popupPositions(rig), (std::vector<Point>{{770, 445}, {770, 605}}));
}

TEST(PhoneEvents, IncomingWithoutPopupsNotifiesOrStaysQuiet) {
  struct Case {
    const char* settings;
    bool notified;
    bool shown;
  } cases[] = {
      {R"({"notifications": {"popupOnIncoming": false, "nativeNotification": true}})", true, false},
      {R"({"notifications": {"popupOnIncoming": false, "nativeNotification": false}})", false, false},
      {R"({"notifications": {"popupOnIncoming": false, "showWindowOnIncoming": true}})", false, true},
  };
  for (const auto& c : cases) {
    // Each case runs in a fresh rig so settings and journal do not carry over.
    Rig rig;
    rig.setSettings(c.settings);
    rig.service->onPhoneEvent("incoming", callInfo("c1", "in", "ringing", "100", "Ana"));
    rig.desktop.runTasks();
    EXPECT_TRUE(rig.desktop.popupSpecs.empty()) << c.settings;
    EXPECT_EQ(rig.journal.has("notify Chamada recebida: Ana (100)"), c.notified) << c.settings;
    EXPECT_EQ(rig.journal.has("main.show"), c.shown) << c.settings;
    EXPECT_EQ(rig.desktop.eventsNamed("navigate").size(), c.shown ? 1u : 0u);
    // The taskbar flashes whatever the popup setting, while the main window lacks the focus (which
    // showing it gives).
    EXPECT_EQ(rig.journal.has("main.flash on"), !c.shown) << c.settings;
    if (c.notified) {
      ASSERT_EQ(rig.notifications.ids.size(), 1u);
      EXPECT_TRUE(rig.notifications.ids[0].starts_with("mrd-"));
      // The id is mrd- followed by a nanosecond count; the check only asks for more than 15
      // characters after the prefix.
      EXPECT_GT(rig.notifications.ids[0].size(), 4u + 15u);  // nanoseconds since 1970
    }
  }
}

TEST(PhoneEvents, NoFlashingWhileTheMainWindowHasTheFocusOrWhenSwitchedOff) {
  Rig rig;
  // The first call rings while the window has the focus, the second after flashing is switched
  // off; neither may flash.
  rig.main->focused = true;
  rig.service->onPhoneEvent("incoming", callInfo("c1", "in", "ringing"));
  rig.main->focused = false;
  rig.setSettings(R"({"notifications": {"flashTaskbar": false}})");
  rig.service->onPhoneEvent("incoming", callInfo("c2", "in", "ringing"));
  EXPECT_FALSE(rig.journal.has("main.flash on"));
}

TEST(PhoneEvents, AnsweredIncomingCallLosesItsPopupAndMayBringTheMainWindow) {
  struct Case {
    const char* direction;
    const char* state;
    bool focusOnAnswer;
    bool popupClosed;
    bool mainShown;
  } cases[] = {
      {"in", "active", true, true, true},
      {"in", "answering", true, true, true},
      {"in", "active", false, true, false},
      {"in", "held", true, false, false},
      {"out", "active", true, false, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (!c.focusOnAnswer) rig.setSettings(R"({"notifications": {"focusWindowOnAnswer": false}})");
    rig.service->onPhoneEvent("incoming", callInfo("c1", "in", "ringing"));
    // Only what the call event causes is checked, so the entries from the incoming call are
    // cleared.
    rig.journal.clear();
    // The cases show the popup closes only for an incoming call that turns active or answering;
    // held keeps it, and an outgoing call with the same id does not count.
    rig.service->onPhoneEvent("call", callInfo("c1", c.direction, c.state));
    const std::string what = std::string(c.direction) + " " + c.state;
    EXPECT_EQ(rig.desktop.popups["popup-c1"]->closed, c.popupClosed) << what;
    EXPECT_EQ(rig.journal.has("main.show"), c.mainShown) << what;
    EXPECT_TRUE(rig.journal.has("tray")) << what;
    // Bringing the window forward also navigates the page to the call screen.
    if (c.mainShown) EXPECT_EQ(rig.desktop.eventsNamed("navigate").back(), "call");
  }
}

TEST(PhoneEvents, AnsweredWithoutAPopupLeavesTheMainWindowAlone) {
  Rig rig;
  rig.setSettings(R"({"notifications": {"popupOnIncoming": false}})");
  rig.service->onPhoneEvent("incoming", callInfo("c1", "in", "ringing"));
  // With no popup there was none to close, so answering does not bring the main window either.
  rig.service->onPhoneEvent("call", callInfo("c1", "in", "active"));
  EXPECT_FALSE(rig.journal.has("main.show"));
}

TEST(PhoneEvents, EndedStopsFlashingAndReportsMissedCalls) {
  struct Case {
    bool missed;
    bool setting;
    bool notified;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    Rig rig;
    if (!c.setting) rig.setSettings(R"({"notifications": {"missedCallNotification": false}})");
    rig.service->onPhoneEvent("incoming", callInfo("c1", "in", "ringing"));
    rig.service->onPhoneEvent("incoming", callInfo("c2", "in", "ringing", "200", "200"));
    // The last argument marks c2 as missed; the name and number 200 give the expected missed call
    // text.
    rig.service->onPhoneEvent("ended", callInfo("c2", "in", "ended", "200", "200", c.missed));
    rig.desktop.runTasks();
    // Flashing stops at any end, even with another call still ringing.
    EXPECT_TRUE(rig.journal.has("main.flash off"));
    EXPECT_EQ(rig.journal.has("notify Chamada perdida: 200"), c.notified);
    EXPECT_EQ(rig.service->popupIds(), std::vector<std::string>{"c1"});
  }
}

TEST(PhoneEvents, PopupActions) {
  Rig rig;
  rig.service->onPhoneEvent("incoming", callInfo("c1", "in", "ringing"));
  rig.service->onPhoneEvent("incoming", callInfo("c2", "in", "ringing"));
  rig.service->onPhoneEvent("incoming", callInfo("c3", "in", "ringing"));
  rig.journal.clear();
  rig.service->PopupAction("Answer", "c1");  // exact text only
  rig.service->PopupAction("open", "c1");
  // "open" shows the call screen without closing the popup.
  EXPECT_FALSE(rig.desktop.popups["popup-c1"]->closed);
  EXPECT_EQ(rig.desktop.eventsNamed("navigate").back(), "call");
  rig.service->PopupAction("answer", "c1");
  rig.service->PopupAction("reject", "c2");
  rig.service->PopupAction("close", "c3");
  EXPECT_TRUE(rig.journal.has("phone.answer c1"));
  EXPECT_TRUE(rig.journal.has("phone.reject c2"));
  // answer and reject reach the phone with the call id, and all three popups end up closed.
  EXPECT_TRUE(rig.service->popupIds().empty());
}

TEST(MainWindow, ToggleHidesOnlyAVisibleFocusedWindow) {
  Rig rig;
  rig.main->visible = true;
  rig.service->toggleMain();  // visible without the focus: brought forward
  EXPECT_TRUE(rig.journal.has("main.focus"));
  EXPECT_FALSE(rig.journal.has("main.hide"));
  // The second toggle finds the window visible and focused, as the focus call left it, and hides
  // it.
  rig.service->toggleMain();
  EXPECT_TRUE(rig.journal.has("main.hide"));
  EXPECT_TRUE(rig.desktop.eventsNamed("navigate").empty());
}

TEST(MainWindow, LaterInstanceAndLinksShowTheDialPad) {
  Rig rig;
  // Flags such as --hidden are skipped; a tel: argument opens the dial pad with the number alone.
  rig.service->onSecondInstance({"--hidden", "tel:4321"});
  EXPECT_EQ(rig.desktop.eventsNamed("navigate"), std::vector<Json>{"dialer"});
  EXPECT_EQ(rig.desktop.eventsNamed("dial"), std::vector<Json>{"4321"});
  rig.service->onSecondInstance({});
  // An argument-less second instance and a non-phone URL dial nothing; the window is still shown,
  // the journal starting with main.show.
  rig.service->onLaunchedWithURL("https://example.org");
  EXPECT_EQ(rig.desktop.eventsNamed("dial").size(), 1u);
  EXPECT_EQ(rig.journal.entries().front(), "main.show");
  // Scheme matching ignores case and the result is lowercased, with everything from ';' dropped:
  // SIP:1001;transport=tcp dials sip:1001.
  rig.service->onLaunchedWithURL("SIP:1001;transport=tcp");
  EXPECT_EQ(rig.desktop.eventsNamed("dial").back(), "sip:1001");
}

TEST(MainWindow, PendingDialIsHandedOutOnce) {
  Rig rig;
  rig.service->setPendingDial("sip:1001");
  EXPECT_EQ(rig.service->PendingDial(), "sip:1001");
  EXPECT_EQ(rig.service->PendingDial(), "");
}

TEST(MainWindow, TheMainPageHearsOnceOfASettingsFileKeptAside) {
  // The trailing comma makes this settings text invalid JSON, so the store sets the file aside and
  // keptAside() returns a text the error must contain.
  Rig rig(std::string("{\"account\": {\"username\": \"1001\",}}"));
  const std::string kept = rig.store->keptAside();
  ASSERT_FALSE(kept.empty());
  rig.service->onStarted();
  EXPECT_TRUE(rig.desktop.eventsNamed("error").empty()) << "no page is there yet to hear it";
  (void)rig.service->PendingDial();
  (void)rig.service->PendingDial();
  // The notice rides on the first PendingDial call only; the second adds nothing.
  auto errors = rig.desktop.eventsNamed("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].get<std::string>().find(kept), std::string::npos) << errors[0];

  Rig clean;
  (void)clean.service->PendingDial();
  EXPECT_TRUE(clean.desktop.eventsNamed("error").empty());
}

TEST(FocusKeeper, HandsTheFocusBackWhileThePopupHoldsIt) {
  Rig rig;
  ManualClock clock;
  // The service is rebuilt on a ManualClock so the test steps the keeper's waits itself; being
  // new, it needs the desktop and main window set again.
  rig.service = std::make_unique<TeskService>(
      TeskService::Parts{rig.store.get(), nullptr, &rig.notifications, &rig.autostart, &clock, ""});
  rig.service->setDesktop(&rig.desktop, rig.main);
  // 42 is the window that had the focus before the popup, the one the keeper gives it back to.
  rig.desktop.foreground = 42;
  rig.service->onPhoneEvent("incoming", callInfo("c1", "in", "ringing"));
  auto popup = rig.desktop.popups["popup-c1"];
  // runTasks blocks in the keeper's clock waits, so it runs on its own thread while this one
  // advances the clock.
  std::thread keeper([&] { rig.desktop.runTasks(); });
  // First look at 150 ms: the popup took the focus, so it goes back.
  clock.awaitWaiters(1);
  rig.desktop.foreground = popup->nativeId();
  clock.advance(std::chrono::milliseconds(150));
  EXPECT_TRUE(eventually([&] { return rig.desktop.foreground == 42u; }));
  // The popup closes before the next look: the keeper ends quietly.
  rig.service->closePopup("c1");
  clock.advance(std::chrono::milliseconds(400));
  keeper.join();
  int activations = 0;
  for (const auto& e : rig.journal.entries()) activations += e == "activate 42";
  // Exactly one activation: the keeper acted at the 150 ms look and stopped once the popup was
  // closed.
  EXPECT_EQ(activations, 1);
}
