/*
 * Puts a WebRtcSession behind the dialog layer's media interface and copies the session's codec
 * into the caller's props when it asks for them.
 */
#include "media/webrtc/webrtc_media.hpp"

namespace tesk::media::webrtc {

Result<std::shared_ptr<WebRtcMedia>> WebRtcMedia::open(WebRtcOptions options) {
  auto s = WebRtcSession::open(std::move(options));
  if (!s) return s.error();
  return std::shared_ptr<WebRtcMedia>(new WebRtcMedia(std::move(*s)));
}

Result<std::shared_ptr<Reader>> WebRtcMedia::audioReader(sip::MediaProps* props) {
  auto r = session_->audioReader();
  if (r && props) props->codec = (*r)->codec();
  return r;
}

Result<std::shared_ptr<Writer>> WebRtcMedia::audioWriter(sip::MediaProps* props, std::shared_ptr<DtmfWriter>* dtmf) {
  // The telephone-event writer is fetched first, so its error is returned before any audio writer
  // is made.
  if (dtmf) {
    auto events = session_->telephoneEventWriter();
    if (!events) return events.error();
    *dtmf = *events;
  }
  auto w = session_->audioWriter();
  if (w && props) props->codec = (*w)->codec();
  return w;
}

}  // namespace tesk::media::webrtc
