// The tray icon: picture, tooltip and menu rebuilt from scratch on every change.
#include <QFile>

#include "app/service/tesk_service.hpp"
#include "app/service/tray_model.hpp"

namespace tesk::app {

namespace {

bool resourceExists(const std::string& path) { return QFile::exists(QString::fromStdString(path)); }

}  // namespace

void TeskService::refreshTray() {
  // Once quitting has begun the menu stays as it is and does nothing (see act below).
  if (!app || isQuitting()) return;
  const config::Settings settings = store->Get();
  const StatusView status = lastStatus();
  const std::vector<CallView> calls = core ? core->calls() : std::vector<CallView>{};
  const TrayModel model = trayModel(status.state, status.text, settings, calls);

  using A = TrayItem::Action;
  auto handler = [this](A action) -> std::function<void(bool)> {
    switch (action) {
      case A::Open: return [this](bool) { showMain(""); };
      case A::Dialer: return [this](bool) { showMain("dialer"); };
      case A::History: return [this](bool) { showMain("history"); };
      case A::DoNotDisturb: return [this](bool on) { SetSettings(Json{{"calls", {{"doNotDisturb", on}}}}); };
      case A::AutoAnswer: return [this](bool on) { SetSettings(Json{{"calls", {{"autoAnswer", on}}}}); };
      case A::Answer: return [this](bool) { if (core) core->answer(""); };
      case A::Reject: return [this](bool) { if (core) core->reject(""); };
      case A::Hangup: return [this](bool) { if (core) core->hangup(""); };
      case A::Reconnect: return [this](bool) { if (core) core->reconnect(); };
      case A::Settings: return [this](bool) { showMain("settings"); };
      case A::Quit: return [this](bool) { Quit(); };
      case A::None: break;
    }
    return {};
  };
  // A click that reaches a menu item after "Sair" does nothing: a "Reconectar" then would register
  // again behind the shutdown's unregister and leave a binding on the server.
  auto act = [this, &handler](A action) -> std::function<void(bool)> {
    auto fn = handler(action);
    if (!fn) return fn;
    return [this, fn = std::move(fn)](bool on) {
      if (!isQuitting()) fn(on);
    };
  };

  TrayView view;
  view.picture = trayPicturePath(model.iconKey, resourceExists);
  view.tooltip = model.tooltip;
  for (const TrayItem& item : model.menu) {
    TrayMenuEntry e;
    e.kind = item.kind == TrayItem::Kind::Check      ? TrayMenuEntry::Kind::Check
             : item.kind == TrayItem::Kind::Separator ? TrayMenuEntry::Kind::Separator
                                                      : TrayMenuEntry::Kind::Action;
    e.label = item.label;
    e.enabled = item.enabled;
    e.checked = item.checked;
    e.onClick = act(item.action);
    view.menu.push_back(std::move(e));
  }
  app->setTray(std::move(view));
}

}  // namespace tesk::app
