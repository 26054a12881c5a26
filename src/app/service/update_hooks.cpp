// This build checks for no updates; the self-updater replaces these with its own.
#include "app/service/tesk_service.hpp"

namespace tesk::app {

void TeskService::initUpdater() {}

Result<Json> TeskService::CheckUpdate() {
  return Json{{"supported", false}, {"available", false}, {"writable", false}};
}

Result<Json> TeskService::InstallUpdate() { return fail("atualização indisponível nesta versão"); }

}  // namespace tesk::app
