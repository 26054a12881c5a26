// TeskService's self-update: the service owns one Updater and lends it the phone's call list, its
// quitting flag, the application's quit and the windows' `update` event.
#include "app/service/tesk_service.hpp"
#include "app/update/program_file.hpp"
#include "app/update/updater.hpp"

namespace tesk::app {

namespace {

// A program started by an update waits here, before main and before any thread, until the program
// that started it has ended, so that it does not hand its arguments over to the instance that quits.
const bool previousProgramEnded = (awaitPreviousProgram(), true);

}  // namespace

struct UpdateState {
  UpdateState(UpdaterOptions options, UpdaterHooks hooks) : updater(std::move(options), std::move(hooks)) {}
  Updater updater;
};

void TeskService::initUpdater() {
  (void)previousProgramEnded;
  UpdaterOptions options = defaultUpdaterOptions(kAppVersion);
  options.clock = &clock;
  UpdaterHooks hooks;
  hooks.callsExist = [this] { return core && !core->calls().empty(); };
  hooks.setQuitting = [this](bool on) { setQuitting(on); };
  hooks.quit = [this] {
    if (app) app->quit();
  };
  hooks.announce = [this](const UpdateInfo& info) {
    if (app) app->emitEvent("update", toJson(info));
  };
  upd = std::make_shared<UpdateState>(std::move(options), std::move(hooks));
  upd->updater.init();
}

Result<Json> TeskService::CheckUpdate() {
  if (!upd) return toJson(UpdateInfo{});
  return toJson(upd->updater.check());
}

Result<Json> TeskService::InstallUpdate() {
  if (!upd) return fail("atualização automática não disponível nesta versão");
  if (Error err = upd->updater.install()) return err;
  return Json(nullptr);
}

}  // namespace tesk::app
