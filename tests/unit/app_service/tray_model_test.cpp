/*
 * Checks trayModel, which turns a connection state, a status text, the settings and the call list
 * into a tray icon key, a tooltip and a menu. It also checks how an icon key maps to a picture
 * name and to a picture path. The helpers build a CallView that carries only a state, and default
 * settings with the do-not-disturb and auto-answer flags set. They also flatten a menu into
 * labels, with each separator shown as "-".
 */
#include "app/service/tray_model.hpp"

#include <gtest/gtest.h>

using namespace tesk;
using namespace tesk::app;

namespace {

CallView call(const char* state) {
  CallView c;
  c.state = state;
  return c;
}

config::Settings settings(bool dnd, bool autoAnswer = false) {
  config::Settings s = config::Defaults();
  s.Calls.DoNotDisturb = dnd;
  s.Calls.AutoAnswer = autoAnswer;
  return s;
}

// Separators become "-" so that one vector comparison checks both the item order and where the
// separators fall.
std::vector<std::string> labels(const TrayModel& m) {
  std::vector<std::string> out;
  for (const auto& i : m.menu) out.push_back(i.kind == TrayItem::Kind::Separator ? "-" : i.label);
  return out;
}

}  // namespace

// Key and picture differ for some states: "incall" shows "busy", while "connecting", an empty
// state and an unknown state all show "offline". With a ringing and an active call together,
// ringing wins. The tooltip gets the suffix whenever do-not-disturb is set, whatever the state.
TEST(TrayModel, PictureAndTooltip) {
  struct Case {
    const char* state;
    bool dnd;
    std::vector<CallView> calls;
    const char* key;
    const char* picture;
    const char* tooltip;
  } cases[] = {
      {"online", false, {}, "online", "online", "Morlind Tesk — Registrado"},
      {"online", true, {}, "dnd", "dnd", "Morlind Tesk — Registrado (Não perturbe)"},
      {"online", false, {call("ringing")}, "ringing", "ringing", "Morlind Tesk — Registrado"},
      // A call outranks do-not-disturb.
      {"online", true, {call("active")}, "incall", "busy", "Morlind Tesk — Registrado (Não perturbe)"},
      {"online", false, {call("active"), call("ringing")}, "ringing", "ringing", "Morlind Tesk — Registrado"},
      {"connecting", true, {}, "connecting", "offline", "Morlind Tesk — Registrado (Não perturbe)"},
      {"error", true, {}, "error", "error", "Morlind Tesk — Registrado (Não perturbe)"},
      {"", false, {}, "", "offline", "Morlind Tesk — Registrado"},
      {"weird", false, {}, "weird", "offline", "Morlind Tesk — Registrado"},
  };
  for (const auto& c : cases) {
    // The status text "Registrado" is passed in each case and appears in every expected tooltip.
    const TrayModel m = trayModel(c.state, "Registrado", settings(c.dnd), c.calls);
    EXPECT_EQ(m.iconKey, c.key) << c.state;
    EXPECT_EQ(trayPictureName(m.iconKey), c.picture) << c.state;
    EXPECT_EQ(m.tooltip, c.tooltip) << c.state;
  }
}

// The idle menu has 13 entries. Inserting at index 9 places the call items after the third
// separator, just before "Reconectar". Ringing adds four items, for 17 in all, while a held call
// adds only two, for 15.
TEST(TrayModel, MenuGrowsWithTheCalls) {
  const std::vector<std::string> idle = {
      "Morlind Tesk — ", "-", "Abrir", "Discar…", "Histórico", "-", "Não perturbe", "Atendimento automático", "-",
      "Reconectar", "Configurações", "-", "Sair"};
  // With an empty status text, the header label ends right after the dash and space.
  EXPECT_EQ(labels(trayModel("", "", settings(false), {})), idle);

  std::vector<std::string> ringing = idle;
  ringing.insert(ringing.begin() + 9, {"Atender", "Recusar", "Desligar chamada", "-"});
  EXPECT_EQ(labels(trayModel("online", "", settings(false), {call("ringing")})), ringing);

  std::vector<std::string> talking = idle;
  talking.insert(talking.begin() + 9, {"Desligar chamada", "-"});
  EXPECT_EQ(labels(trayModel("online", "", settings(false), {call("held")})), talking);
}

// Index 6 and index 7 are the two check items. In the TrayItem fields, the last bool follows the
// setting (true and false here), and the bool before it is true for both.
TEST(TrayModel, ItemsCarryTheirStateAndAction) {
  const TrayModel m = trayModel("online", "Registrado", settings(true, false), {});
  EXPECT_EQ(m.menu[0].label, "Morlind Tesk — Registrado");  // no do-not-disturb suffix here
  EXPECT_FALSE(m.menu[0].enabled);
  EXPECT_EQ(m.menu[6], (TrayItem{TrayItem::Kind::Check, "Não perturbe", TrayItem::Action::DoNotDisturb, true, true}));
  EXPECT_EQ(m.menu[7], (TrayItem{TrayItem::Kind::Check, "Atendimento automático", TrayItem::Action::AutoAnswer, true, false}));
  EXPECT_EQ(m.menu.back().action, TrayItem::Action::Quit);
}

// The predicate answers whether a file exists. When it says yes, the @2x picture is chosen, and
// "incall" resolves to the busy picture either way.
TEST(TrayModel, DoubleSizePictureFirst) {
  EXPECT_EQ(trayPicturePath("incall", [](const std::string&) { return true; }), ":/assets/tray/busy@2x.png");
  EXPECT_EQ(trayPicturePath("incall", [](const std::string&) { return false; }), ":/assets/tray/busy.png");
}
