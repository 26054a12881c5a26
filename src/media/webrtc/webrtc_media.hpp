#pragma once
// A WebRTC call's media behind the dialog layer's media interface, so the phone core drives it like
// plain RTP: offers and answers from the dialog's INVITEs, reader, writer, DTMF, last header, close.
#include <memory>

#include "media/webrtc/session.hpp"
#include "sip/dialog_media.hpp"

namespace tesk::media::webrtc {

class WebRtcMedia final : public sip::DialogMedia {
 public:
  static Result<std::shared_ptr<WebRtcMedia>> open(WebRtcOptions options);

  sip::MediaKind kind() const override { return sip::MediaKind::WebRtc; }
  Result<std::string> createOffer(Direction wish) override { return session_->createOffer(wish); }
  Error acceptAnswer(std::string_view sdp) override { return session_->acceptAnswer(sdp); }
  void cancelOffer() override { session_->cancelOffer(); }
  Result<std::string> answerOffer(std::string_view sdp) override { return session_->answerOffer(sdp); }
  bool negotiated() const override { return session_->negotiated(); }

  Result<std::shared_ptr<Reader>> audioReader(sip::MediaProps* props) override;
  // With dtmf, fails when the peer agreed to no telephone events; the caller may then ask without.
  Result<std::shared_ptr<Writer>> audioWriter(sip::MediaProps* props, std::shared_ptr<DtmfWriter>* dtmf) override;
  std::optional<RtpHeaderFields> lastPacketHeader() const override { return session_->lastReadHeader(); }
  Error close() override { return session_->close(); }

  WebRtcSession& session() { return *session_; }

 private:
  explicit WebRtcMedia(std::unique_ptr<WebRtcSession> s) : session_(std::move(s)) {}

  std::unique_ptr<WebRtcSession> session_;
};

}  // namespace tesk::media::webrtc
