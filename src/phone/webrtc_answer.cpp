// The WebRTC side of a call's media (ICE with DTLS-SRTP): its ICE servers and the answer of an incoming
// WebRTC offer. The offer side is the WebRTC branch of the outgoing INVITE.
#include "media/webrtc/webrtc_media.hpp"
#include "phone/outgoing_rules.hpp"
#include "phone/phone.hpp"
#include "sip/invite_server.hpp"

namespace tesk::phone {

std::vector<std::string> Call::iceURLs() const { return phone::iceURLs(p_.settings().Network.StunServers); }

Result<std::shared_ptr<sip::DialogMedia>> Phone::answerWebrtc(sip::ServerDialog& dialog,
                                                              const std::vector<media::Codec>& codecs,
                                                              const std::vector<std::string>& iceUrls) {
  auto media = media::webrtc::WebRtcMedia::open({.codecs = codecs, .iceUrls = iceUrls});
  if (!media) return media.error();
  auto answered = dialog.answerWith(*media);
  // Not yet the dialog's: its ICE agent and loop thread would outlive the refused answer.
  if (!answered) (*media)->close();
  return answered;
}

}  // namespace tesk::phone
