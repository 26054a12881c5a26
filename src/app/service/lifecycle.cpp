// The application's life events: started, a link at launch, a later instance, the main window's
// close, and the shutdown.
#include "app/dial_target.hpp"
#include "app/service/tesk_service.hpp"
#include "base/log.hpp"

namespace tesk::app {

void TeskService::onStarted() {
  // The registration needs neither a page nor the desktop's own settings, so it goes out first.
  if (core) {
    core->configureAudio(store->Get().Audio);
    core->configurePhone(store->Get());
  }
  adoptAutostartState();
  if (!store->Get().Calls.RecordingsBookmark.empty()) {
    log::warn("gravações: não foi possível reabrir a pasta escolhida; escolha-a de novo");
  }
  applyAppSettings(store->Get());
  // The command line's dial target is kept by start-up before any page exists (setPendingDial), so
  // the main page's one PendingDial call cannot come too early for it.
  initUpdater();
}

void TeskService::tellUnreadableSettings() {
  if (!app) return;
  if (const std::string& kept = store->keptAside(); !kept.empty()) {
    app->emitEvent("error", "Não foi possível ler o arquivo de configurações; ele foi guardado em " + kept +
                                " e as configurações padrão estão em uso.");
  } else if (store->saveBlocked()) {
    app->emitEvent("error", "Não foi possível ler o arquivo de configurações " + store->path() +
                                "; nenhuma alteração será salva por cima dele.");
  }
}

void TeskService::onLaunchedWithURL(const std::string& url) {
  const std::string target = dialTarget({url});
  if (!target.empty()) dial(target);
}

void TeskService::onSecondInstance(const std::vector<std::string>& args) {
  showMain("");
  const std::string target = dialTarget(args);
  if (!target.empty()) dial(target);
}

bool TeskService::onMainWindowClosing() {
  if (isQuitting()) return false;
  if (!store->Get().App.CloseToTray) {
    // The program ends with its main window, whatever else is open (popups, the popup kept ready).
    if (app) app->runTask([this] { Quit(); });
    return false;
  }
  if (main) main->hide();
  return true;
}

void TeskService::onAppShutdown() {
  if (core) core->shutdown();
}

}  // namespace tesk::app
