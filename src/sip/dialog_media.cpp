/*
 * Implements the listener hook that every dialog media shares, and the RTP media on top of a
 * media::MediaSession. RtpMedia forwards offer and answer calls to the session and, when SRTP was
 * asked for at open(), checks after each accepted answer or produced answer that the agreement
 * carries SRTP, turning a plain agreement into an error.
 */
#include "sip/dialog_media.hpp"

namespace tesk::sip {

void DialogMedia::onRenegotiated(std::function<void()> listener) {
  std::lock_guard lk(listenerMu_);
  onRenegotiated_ = std::move(listener);
}

void DialogMedia::renegotiated() {
  std::function<void()> listener;
  {
    std::lock_guard lk(listenerMu_);
    // The listener is copied under the lock and run outside it, so it may call onRenegotiated()
    // itself without deadlocking.
    listener = onRenegotiated_;
  }
  if (listener) listener();
}

Result<std::shared_ptr<RtpMedia>> RtpMedia::open(media::MediaOptions options) {
  // Read before options is moved into the session.
  bool srtp = options.srtp;
  auto s = media::MediaSession::open(std::move(options));
  if (!s) return s.error();
  return std::shared_ptr<RtpMedia>(new RtpMedia(std::move(*s), srtp));
}

Error RtpMedia::checkSecure() const {
  if (!srtp_) return {};
  // With no agreement settled yet, required SRTP fails as well.
  auto a = session_->agreed();
  if (a && a->srtp()) return {};
  return fail("media could not be made secure");
}

Result<std::string> RtpMedia::createOffer(media::Direction wish) { return session_->createOffer(wish); }

Error RtpMedia::acceptAnswer(std::string_view sdp) {
  if (auto e = session_->acceptAnswer(sdp)) return e;
  return checkSecure();
}

void RtpMedia::cancelOffer() { session_->cancelOffer(); }

Result<std::string> RtpMedia::answerOffer(std::string_view sdp) {
  auto a = session_->answerOffer(sdp);
  if (!a) return a.error();
  // The answer the session made is withheld when the agreement is not secure.
  if (auto e = checkSecure()) return e;
  return a;
}

bool RtpMedia::negotiated() const { return session_->negotiated(); }

Result<std::shared_ptr<media::Reader>> RtpMedia::audioReader(MediaProps* props) {
  auto r = session_->audioReader();
  if (r && props) props->codec = (*r)->codec();
  return r;
}

Result<std::shared_ptr<media::Writer>> RtpMedia::audioWriter(MediaProps* props,
                                                             std::shared_ptr<media::DtmfWriter>* dtmf) {
  auto w = session_->audioWriter();
  if (!w) return w.error();
  if (dtmf) {
    // When dtmf is asked for and no telephone-event writer can be made, the whole request fails
    // and props is left unset.
    auto d = session_->telephoneEventWriter();
    if (!d) return d.error();
    *dtmf = std::move(*d);
  }
  if (props) props->codec = (*w)->codec();
  return w;
}

std::optional<media::RtpHeaderFields> RtpMedia::lastPacketHeader() const { return session_->lastReadHeader(); }

Error RtpMedia::close() { return session_->close(); }

}  // namespace tesk::sip
