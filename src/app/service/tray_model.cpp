/*
 * Builds the tray's icon key, tooltip and menu as plain values from the registration status, the
 * do-not-disturb and auto-answer settings and the live calls, and maps icon keys to embedded
 * picture paths.
 */
#include "app/service/tray_model.hpp"

#include <algorithm>

namespace tesk::app {

namespace {

const std::string kTitlePrefix = "Morlind Tesk — ";

TrayItem text(std::string label, TrayItem::Action action, bool enabled = true) {
  return {TrayItem::Kind::Text, std::move(label), action, enabled, false};
}
TrayItem check(std::string label, TrayItem::Action action, bool on) {
  return {TrayItem::Kind::Check, std::move(label), action, true, on};
}
TrayItem separator() { return {TrayItem::Kind::Separator, {}, TrayItem::Action::None, true, false}; }

}  // namespace

TrayModel trayModel(std::string_view statusState, std::string_view statusText, const config::Settings& settings,
                    const std::vector<CallView>& calls) {
  using A = TrayItem::Action;
  const bool ringing = std::any_of(calls.begin(), calls.end(), [](const CallView& c) { return c.state == "ringing"; });
  const bool inCall = !calls.empty();
  const bool dnd = settings.Calls.DoNotDisturb;

  TrayModel m;
  // Priority runs from a ringing call, to any call, to do-not-disturb while online, to the raw
  // state; for example, "offline" with do-not-disturb on stays "offline".
  if (ringing) {
    m.iconKey = "ringing";
  } else if (inCall) {
    m.iconKey = "incall";
  } else if (statusState == "online" && dnd) {
    m.iconKey = "dnd";
  } else {
    m.iconKey = statusState;
  }
  const std::string title = kTitlePrefix + std::string(statusText);
  m.tooltip = dnd ? title + " (Não perturbe)" : title;

  // The first entry repeats the title, disabled and with no action.
  m.menu = {
      text(title, A::None, false),
      separator(),
      text("Abrir", A::Open),
      text("Discar…", A::Dialer),
      text("Histórico", A::History),
      separator(),
      check("Não perturbe", A::DoNotDisturb, dnd),
      check("Atendimento automático", A::AutoAnswer, settings.Calls.AutoAnswer),
      separator(),
  };
  // A ringing call is also in calls, so the answer and reject items are always followed by the
  // hang-up item.
  if (ringing) {
    m.menu.push_back(text("Atender", A::Answer));
    m.menu.push_back(text("Recusar", A::Reject));
  }
  if (inCall) {
    m.menu.push_back(text("Desligar chamada", A::Hangup));
    m.menu.push_back(separator());
  }
  for (TrayItem item : {text("Reconectar", A::Reconnect), text("Configurações", A::Settings), separator(),
                        text("Sair", A::Quit)}) {
    m.menu.push_back(std::move(item));
  }
  return m;
}

std::string_view trayPictureName(std::string_view key) {
  if (key == "ringing") return "ringing";
  if (key == "incall") return "busy";
  if (key == "dnd") return "dnd";
  if (key == "online") return "online";
  if (key == "error") return "error";
  // Every other key, "incall" included once mapped above, ends here only when unknown and shows
  // the offline picture.
  return "offline";
}

std::string trayPicturePath(std::string_view key, bool (*exists)(const std::string& path)) {
  const std::string base = ":/assets/tray/" + std::string(trayPictureName(key));
  const std::string large = base + "@2x.png";
  return exists(large) ? large : base + ".png";
}

}  // namespace tesk::app
