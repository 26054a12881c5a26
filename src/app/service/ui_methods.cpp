// The pages' methods for calls, devices, tones, files, the clipboard and the log.
#include "app/service/tesk_service.hpp"

namespace tesk::app {

void TeskService::bindUiMethods(BoundMethods&) {}

}  // namespace tesk::app
