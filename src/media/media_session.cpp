/*
 * Connects SDP offer/answer to the call's RTP so that every completed exchange reconfigures the
 * media path. open picks the address to announce and binds the RTP session first, so the
 * OfferAnswer starts out knowing the real port. Offer and answer calls hold mu_ and push each
 * agreed outcome into the RTP session before returning. The reader, writer and DTMF accessors
 * check for an agreement and then hand out the one RtpSession under each of those roles.
 */
#include "media/media_session.hpp"

#include "media/endpoint.hpp"

namespace tesk::media {

Result<std::unique_ptr<MediaSession>> MediaSession::open(MediaOptions o) {
  std::string announced = o.externalAddress;
  // Any external value that is not an IP address, empty included, gives way to the process-wide
  // address.
  if (!isIpAddress(announced)) announced = externalMediaAddress();
  // The local address applies only when the process-wide one is empty; a non-empty value that is
  // not an IP address is refused just below.
  if (announced.empty()) announced = o.localAddress;
  if (!isIpAddress(announced)) return fail("no usable media address (\"" + announced + "\")");
  auto rtp = RtpSession::open(o.rtp);
  if (!rtp) return rtp.error();
  LocalMedia local{o.codecs, o.srtp, announced, (*rtp)->rtpPort()};
  return std::unique_ptr<MediaSession>(new MediaSession(std::move(*rtp), std::move(local)));
}

MediaSession::MediaSession(std::shared_ptr<RtpSession> rtp, LocalMedia local)
    : rtp_(std::move(rtp)), announced_(local.address), sdp_(std::move(local)) {}

MediaSession::~MediaSession() { close(); }

Result<std::string> MediaSession::createOffer(Direction wish) {
  std::lock_guard lk(mu_);
  return sdp_.createOffer(wish);
}

Error MediaSession::acceptAnswer(std::string_view text) {
  std::lock_guard lk(mu_);
  auto n = sdp_.acceptAnswer(text);
  if (!n) return n.error();
  // Applied while still under the lock, so a concurrent offer cannot slip in between agreement and
  // RTP reconfiguration.
  return rtp_->apply(*n);
}

void MediaSession::cancelOffer() {
  std::lock_guard lk(mu_);
  sdp_.cancelOffer();
}

Result<std::string> MediaSession::answerOffer(std::string_view text) {
  std::lock_guard lk(mu_);
  auto a = sdp_.answerOffer(text);
  if (!a) return a.error();
  // The answer text is handed out only once RTP has taken the agreed media; on an apply error the
  // caller gets the error instead.
  if (auto e = rtp_->apply(a->media)) return e;
  return std::move(a->sdp);
}

bool MediaSession::negotiated() const {
  std::lock_guard lk(mu_);
  return sdp_.agreed().has_value();
}

std::optional<Negotiated> MediaSession::agreed() const {
  std::lock_guard lk(mu_);
  return sdp_.agreed();
}

// Takes mu_ through negotiated(), so it must not be called while mu_ is held.
Error MediaSession::requireNegotiated() const {
  if (!negotiated()) return fail("dialog media is not initialized");
  return {};
}

Result<std::shared_ptr<Reader>> MediaSession::audioReader() const {
  if (auto e = requireNegotiated()) return e;
  // The pointer shares ownership with rtp_, so the reader keeps the RTP session alive even after
  // this MediaSession is destroyed.
  return std::shared_ptr<Reader>(rtp_);
}

Result<std::shared_ptr<Writer>> MediaSession::audioWriter() const {
  if (auto e = requireNegotiated()) return e;
  return std::shared_ptr<Writer>(rtp_);
}

Result<std::shared_ptr<DtmfWriter>> MediaSession::telephoneEventWriter() const {
  if (auto e = requireNegotiated()) return e;
  if (!rtp_->hasTelephoneEvent()) return fail("no telephone-event agreed with the peer");
  return std::shared_ptr<DtmfWriter>(rtp_);
}

Error MediaSession::close() { return rtp_->close(); }

}  // namespace tesk::media
