// Showing, hiding, minimising and closing the main window, and quitting.
#include "app/service/tesk_service.hpp"

namespace tesk::app {

void TeskService::ShowMain() { showMain(""); }

void TeskService::HideMain() {
  if (main) main->hide();
}

void TeskService::MinimiseMain() {
  if (main) main->minimise();
}

void TeskService::CloseMain() {
  if (store->Get().App.CloseToTray) {
    HideMain();
    return;
  }
  Quit();
}

void TeskService::Quit() {
  setQuitting(true);
  if (app) app->quit();
}

}  // namespace tesk::app
