// Settings changes and resets and what they re-apply, the app section, start with the system, the
// shortcuts, and the window and quit operations.
#include <gtest/gtest.h>

#include "app/service/settings_effects.hpp"
#include "base/log.hpp"
#include "stand_ins.hpp"

using namespace tesk;
using namespace tesk::app;
using namespace tesk::app::testing;

namespace {

// Returns the entries with every one starting with prefix removed, so tests can ignore steps whose
// order or number is beside the point.
std::vector<std::string> without(std::vector<std::string> entries, const std::string& prefix) {
  std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
  return entries;
}

}  // namespace

TEST(SettingsEffects, WhichPatchesReapplyWhat) {
  struct Case {
    const char* marker;
    SettingsEffects want;
  } cases[] = {
      {R"({"audio": {"ringVolume": 50}})", {false, false}},
      {R"({"audio": {"micGain": 100}})", {false, true}},
      {R"({"audio": {"jitterBufferMs": 80}})", {false, false}},
      {R"({"audio": {"inputDevice": "x", "ringtone": "y"}})", {false, true}},
      {R"({"audio": {"outputDevice": null}})", {false, true}},
      {R"({"audio": {"callVolume": 1}})", {false, true}},
      {R"({"audio": {"echoSuppression": true}})", {false, true}},
      {R"({"audio": {"noiseGate": false}})", {false, true}},
      {R"({"audio": null})", {false, false}},
      {R"({"app": {"theme": "dark"}})", {true, false}},
      {R"({"app": null})", {true, false}},
      {R"({"calls": {"doNotDisturb": true}})", {false, false}},
      {R"({"notifications": {"micGain": 1}})", {false, false}},
      {R"(null)", {false, false}},
      {R"({"app": true, "audio": true})", {true, true}},
  };
  // An app key, even null, sets the first flag; the second is set only by audio keys such as
  // micGain or the devices, while ringVolume, jitterBufferMs and a null audio leave it off. Keys
  // of those names under another section never count, and a section set to true counts whole.
  for (const auto& c : cases) EXPECT_EQ(settingsEffects(Json::parse(c.marker)), c.want) << c.marker;
  // resetMarker() stands for a reset of everything, so both are re-applied.
  EXPECT_EQ(settingsEffects(resetMarker()), (SettingsEffects{true, true}));
}

TEST(SettingsOps, ChangeRunsTheStepsInOrder) {
  Rig rig;
  auto out = rig.service->SetSettings(Json::parse(R"({"audio": {"micGain": 100}, "app": {"theme": "dark"}})"));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.settings.App.Theme, "dark");
  // The full sequence is in the journal only after the queued tasks have run.
  rig.desktop.runTasks();
  // Configure engine and phone, then app settings (main.above), then audio, then the tray, and the
  // pages hear last; shortcut grabs are filtered out.
  EXPECT_EQ(without(rig.journal.entries(), "grab "),
            (std::vector<std::string>{"engine.configure", "phone.configure", "main.above off", "phone.applyAudio", "tray",
                                      "emit settings"}));
  EXPECT_EQ(rig.desktop.eventsNamed("settings").back()["app"]["theme"], "dark");
  EXPECT_EQ(rig.store->Get().App.Theme, "dark");
}

TEST(SettingsOps, TrayCheckBoxChangesDoNotDisturbOnly) {
  Rig rig;
  rig.service->onPhoneEvent("status", Json{{"state", "online"}, {"text", "Registrado"}});
  ASSERT_TRUE(rig.desktop.tray);
  rig.journal.clear();
  rig.desktop.tray->menu[6].onClick(true);  // "Não perturbe", ticked by the click
  // Only calls change, so neither the app nor the audio step runs.
  EXPECT_EQ(rig.journal.entries(),
            (std::vector<std::string>{"engine.configure", "phone.configure", "tray", "emit settings"}));
  EXPECT_TRUE(rig.store->Get().Calls.DoNotDisturb);
  EXPECT_TRUE(rig.desktop.tray->menu[6].checked);
  EXPECT_EQ(rig.desktop.tray->picture, ":/assets/tray/dnd.png");  // no pictures are built into the tests
}

TEST(SettingsOps, FailedSaveOfAChangeAppliesNothingButAResetAppliesAll) {
  Rig rig;
  // A folder where the settings file should be makes every save fail.
  std::filesystem::create_directories(rig.dir / "settings.json");
  auto changed = rig.service->SetSettings(Json::parse(R"({"app": {"theme": "dark"}})"));
  EXPECT_TRUE(changed.error);
  // A change whose save fails applies nothing at all.
  EXPECT_TRUE(rig.journal.entries().empty());

  // A reset runs every step even though its save fails as well.
  auto reset = rig.service->ResetSettings("notifications");
  EXPECT_TRUE(reset.error);
  rig.desktop.runTasks();
  const auto steps = without(rig.journal.entries(), "grab ");
  EXPECT_EQ(steps, (std::vector<std::string>{"engine.configure", "phone.configure", "main.above off",
                                             "phone.applyAudio", "tray", "emit settings"}));
}

TEST(SettingsOps, ShortcutsAreRegisteredAnewOnEveryApplication) {
  Rig rig;
  // heldElsewhere makes grabbing that accelerator fail as if another program owned it.
  rig.desktop.heldElsewhere = {"CmdOrCtrl+Shift+H"};
  rig.service->applyAppSettings(rig.store->Get());
  // Of the three defaults only H fails; the other two stay active.
  EXPECT_EQ(rig.service->activeShortcuts(), (std::vector<std::string>{"CmdOrCtrl+Shift+A", "CmdOrCtrl+Shift+F"}));
  // A shortcut that cannot be had is reported at once and stays marked inactive for the settings screen.
  EXPECT_EQ(rig.desktop.eventsNamed("error"),
            std::vector<Json>{"Atalho global \"CmdOrCtrl+Shift+H\" inativo: CmdOrCtrl+Shift+H está em uso por outro programa"});
  EXPECT_EQ(rig.service->inactiveShortcuts(),
            (std::map<std::string, std::string>{{"CmdOrCtrl+Shift+H", "CmdOrCtrl+Shift+H está em uso por outro programa"}}));

  // The same text twice: only the first of answer, hang-up and show; an empty one registers nothing.
  rig.setSettings(R"({"app": {"shortcutHangup": "CmdOrCtrl+Shift+A", "shortcutShow": ""}})");
  rig.journal.clear();
  rig.service->applyAppSettings(rig.store->Get());
  EXPECT_EQ(rig.service->activeShortcuts(), (std::vector<std::string>{"CmdOrCtrl+Shift+A"}));
  // Only the previously active shortcuts are released before the new set is grabbed, and the
  // duplicate is reported as one error.
  EXPECT_EQ(rig.journal.entries(), (std::vector<std::string>{"main.above off", "ungrab CmdOrCtrl+Shift+A",
                                                             "ungrab CmdOrCtrl+Shift+F", "grab CmdOrCtrl+Shift+A",
                                                             "emit error"}));
  // The inactive list is rebuilt each time: H, no longer configured, drops out.
  EXPECT_EQ(rig.service->inactiveShortcuts(),
            (std::map<std::string, std::string>{{"CmdOrCtrl+Shift+A", "CmdOrCtrl+Shift+A já está registrado"}}));

  // Each press runs its action: answer picks the ringing call, show toggles the window.
  rig.desktop.shortcuts["CmdOrCtrl+Shift+A"]();
  EXPECT_TRUE(rig.journal.has("phone.answer "));
}

TEST(SettingsOps, StartWithSystemFollowsTheSettingAndFailuresComeBack) {
  Rig rig;
  rig.setSettings(R"({"app": {"startWithSystem": true}})");
  // setAutostart(true) turns the system entry on.
  rig.service->setAutostart(true);
  EXPECT_TRUE(rig.autostart.on);
  rig.journal.clear();
  rig.service->setAutostart(true);  // already so: nothing changes, nothing is said
  EXPECT_TRUE(rig.journal.entries().empty());

  // Every autostart change from here fails with this text.
  rig.autostart.failure = "disco cheio";
  rig.setSettings(R"({"app": {"startWithSystem": false}})");
  rig.service->setAutostart(false);
  EXPECT_EQ(rig.desktop.eventsNamed("error"),
            std::vector<Json>{"Não foi possível alterar \"Iniciar com o sistema\": disco cheio"});
  // The stored flag is brought back to what the system does, and only the pages hear of it.
  EXPECT_TRUE(rig.store->Get().App.StartWithSystem);
  ASSERT_EQ(rig.desktop.eventsNamed("settings").size(), 1u);
  EXPECT_EQ(rig.desktop.eventsNamed("settings")[0]["app"]["startWithSystem"], true);
  // Restoring the flag skips the tray and phone reconfiguration a normal change runs.
  EXPECT_FALSE(rig.journal.has("tray"));
  EXPECT_FALSE(rig.journal.has("phone.configure"));
}

TEST(SettingsOps, TheFlagBroughtBackIsTheLastWordEvenWithAFastWorker) {
  Rig rig;
  // tasksAtOnce runs queued work immediately, so the failing autostart task finishes inside
  // SetSettings itself.
  rig.desktop.tasksAtOnce = true;
  rig.autostart.failure = "somente leitura";
  auto out = rig.service->SetSettings(Json{{"app", {{"startWithSystem", true}}}});
  ASSERT_FALSE(out.error);
  const auto settings = rig.desktop.eventsNamed("settings");
  // Two settings events: the change as saved, then the restored false; the restore must come
  // after, so the pages end on the system's state.
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0]["app"]["startWithSystem"], true);
  EXPECT_EQ(settings[1]["app"]["startWithSystem"], false);
  EXPECT_FALSE(rig.store->Get().App.StartWithSystem);
}

TEST(SettingsOps, StartUpRegistersFirstThenAdoptsTheSystemState) {
  Rig rig;
  // The system entry already exists before start-up.
  rig.autostart.on = true;
  // A recordings bookmark that cannot be reopened should produce exactly one warning.
  rig.setSettings(R"({"calls": {"recordingsBookmark": "b"}})");
  std::vector<std::string> logged;
  log::setSink([&](const std::string& line) { logged.push_back(line); });
  rig.service->onStarted();
  // The sink is cleared right after onStarted so nothing later writes into this local vector.
  log::setSink({});
  rig.desktop.runTasks();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].ends_with("WARN gravações: não foi possível reabrir a pasta escolhida; escolha-a de novo"))
      << logged[0];
  EXPECT_TRUE(rig.store->Get().App.StartWithSystem);
  // Grabs and main window steps are dropped; the rest shows one configuration and one settings
  // event.
  const auto steps = without(without(rig.journal.entries(), "grab "), "main.");
  EXPECT_EQ(steps, (std::vector<std::string>{"engine.configure", "phone.configure", "emit settings"}));
}

TEST(WindowOps, CloseHidesToTheTrayOrQuits) {
  Rig rig;
  rig.service->CloseMain();
  EXPECT_EQ(rig.journal.entries(), std::vector<std::string>{"main.hide"});
  // closeToTray is on in the rig's settings, and the closing handler answers true.
  EXPECT_TRUE(rig.service->onMainWindowClosing());

  rig.setSettings(R"({"app": {"closeToTray": false}})");
  EXPECT_FALSE(rig.service->onMainWindowClosing());
  rig.journal.clear();
  rig.service->CloseMain();
  EXPECT_EQ(rig.journal.entries(), std::vector<std::string>{"quit"});
  // With closeToTray off, CloseMain quits instead and the service counts as quitting.
  EXPECT_TRUE(rig.service->isQuitting());
}

TEST(WindowOps, QuitLetsTheWindowCloseEvenToTray) {
  Rig rig;
  rig.service->Quit();
  EXPECT_FALSE(rig.service->onMainWindowClosing());
  // After Quit the closing handler answers false even with closeToTray on, and the shutdown then
  // shuts the phone down.
  rig.service->onAppShutdown();
  EXPECT_EQ(rig.journal.entries(), (std::vector<std::string>{"quit", "phone.shutdown"}));
}

TEST(WindowOps, TheTrayIsInertOnceQuittingStarts) {
  Rig rig;
  rig.service->onPhoneEvent("status", Json{{"state", "online"}, {"text", "Registrado"}});
  ASSERT_TRUE(rig.desktop.tray);
  // The menu is copied before quitting so its old click handlers can be replayed afterwards, as
  // late clicks would be.
  const TrayView before = *rig.desktop.tray;
  rig.journal.clear();
  auto item = [&](const std::string& label) {
    for (const TrayMenuEntry& e : before.menu) {
      if (e.label == label) return e.onClick;
    }
    ADD_FAILURE() << label;
    return std::function<void(bool)>();
  };
  item("Reconectar")(false);
  EXPECT_EQ(rig.journal.entries(), std::vector<std::string>{"phone.reconnect"});

  rig.service->Quit();
  rig.journal.clear();
  // Clicks that were on their way when "Sair" was chosen, and events of the shutdown that follows.
  item("Reconectar")(false);
  item("Não perturbe")(true);
  item("Sair")(false);
  rig.service->onPhoneEvent("status", Json{{"state", "offline"}, {"text", "Desconectado"}});
  // Once quitting, menu clicks do nothing and a status is still sent to the pages, but the tray is
  // not redrawn.
  EXPECT_EQ(rig.journal.entries(), std::vector<std::string>{"emit status"});
  EXPECT_FALSE(rig.store->Get().Calls.DoNotDisturb);
  EXPECT_EQ(rig.desktop.tray->tooltip, before.tooltip);
}

TEST(WindowOps, ShowHideMinimise) {
  Rig rig;
  rig.service->ShowMain();
  rig.service->MinimiseMain();
  rig.service->HideMain();
  // ShowMain restores and focuses as well as showing, and none of these navigates the page.
  EXPECT_EQ(rig.journal.entries(),
            (std::vector<std::string>{"main.show", "main.restore", "main.focus", "main.minimise", "main.hide"}));
  EXPECT_TRUE(rig.desktop.eventsNamed("navigate").empty());
}
