// The WebRTC answer of an incoming call; it needs the WebRTC media (ICE with DTLS-SRTP).
#include "phone/phone.hpp"
#include "sip/invite_server.hpp"

namespace tesk::phone {

Result<std::shared_ptr<sip::DialogMedia>> Phone::answerWebrtc(sip::ServerDialog&, const std::vector<media::Codec>&) {
  return fail("WebRTC media is not available in this build");
}

}  // namespace tesk::phone
