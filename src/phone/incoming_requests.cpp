// New incoming INVITE dialogs.
#include "phone/phone.hpp"
#include "sip/invite_server.hpp"

namespace tesk::phone {

void Phone::handleIncoming(std::shared_ptr<sip::ServerDialog> dialog) {
  // Incoming calls are not taken yet.
  dialog->respond(480, "Temporarily Unavailable");
}

}  // namespace tesk::phone
