#pragma once
// The media of one SIP call as a dialog layer uses it: SDP offers and answers in, the call's RTP
// (or SDES-SRTP) out. Opening binds the ports, so the first offer or answer can name them.
//
//   auto m = MediaSession::open({.codecs = codecs, .srtp = true, .localAddress = ip});
//   outgoing: body = m->createOffer(); ... m->acceptAnswer(answerBody);
//   incoming: auto answer = m->answerOffer(offerBody);   // an error means 488 Not Acceptable Here
//   then:     m->audioReader(), m->audioWriter(), m->telephoneEventWriter(), m->close()
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "media/offer_answer.hpp"
#include "media/rtp_session.hpp"

namespace tesk::media {

struct MediaOptions {
  std::vector<Codec> codecs = defaultCodecs();  // order of preference; telephone-event enables RFC 4733
  bool srtp = false;          // SDES-SRTP required: offers RTP/SAVP, refuses offers without usable crypto
  std::string localAddress;   // the address announced when there is no external one
  std::string externalAddress;  // announced instead when it is an IP address; empty: the process-wide one
  RtpOptions rtp;
};

class MediaSession {
 public:
  static Result<std::unique_ptr<MediaSession>> open(MediaOptions options);
  ~MediaSession();

  // Offers (and re-offers) with this side's wish: sendrecv, or sendonly to hold.
  Result<std::string> createOffer(Direction wish = Direction::SendRecv);
  Error acceptAnswer(std::string_view sdp);
  void cancelOffer();
  // The answer SDP, or an error that the caller turns into 488 Not Acceptable Here.
  Result<std::string> answerOffer(std::string_view sdp);

  bool negotiated() const;
  std::optional<Negotiated> agreed() const;
  std::string announcedAddress() const { return announced_; }
  std::uint16_t rtpPort() const { return rtp_->rtpPort(); }

  // Fail until an offer/answer exchange has completed.
  Result<std::shared_ptr<Reader>> audioReader() const;
  Result<std::shared_ptr<Writer>> audioWriter() const;
  // Also fails when no telephone-event format was agreed (DTMF then goes another way).
  Result<std::shared_ptr<DtmfWriter>> telephoneEventWriter() const;
  // The RTP header of the last packet the audio reader handed out.
  RtpHeaderFields lastReadHeader() const { return rtp_->lastReadHeader(); }
  std::shared_ptr<RtpSession> rtp() const { return rtp_; }

  Error close();

 private:
  MediaSession(std::shared_ptr<RtpSession> rtp, LocalMedia local);
  Error requireNegotiated() const;

  std::shared_ptr<RtpSession> rtp_;
  std::string announced_;
  mutable std::mutex mu_;  // guards the offer/answer state
  OfferAnswer sdp_;
};

}  // namespace tesk::media
