// The pages' methods for calls, devices, tones, files, the clipboard and the log.
#include "app/service/tesk_service.hpp"
#include "app/service/ui_bindings.hpp"

namespace tesk::app {

void TeskService::bindUiMethods(BoundMethods& methods) {
  bindCallMethods(*this, methods);
  bindLocalMethods(*this, methods);
}

}  // namespace tesk::app
