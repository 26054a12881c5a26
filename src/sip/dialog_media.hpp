#pragma once
// The media of one call as a dialog sees it: the SDP offers and answers its INVITEs, re-INVITEs and UPDATEs
// carry, and the audio faces the phone core reads, writes and closes. Plain RTP and SDES-SRTP are made
// here; a WebRTC media (ICE with DTLS-SRTP) is another implementation of the same interface.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "media/media_session.hpp"
#include "media/stream.hpp"

namespace tesk::sip {

enum class MediaKind { Rtp, SdesSrtp, WebRtc };

// What a reader or writer reports about the media it was made for.
struct MediaProps {
  media::Codec codec;  // the negotiated codec, with its agreed payload type
};

class DialogMedia {
 public:
  virtual ~DialogMedia() = default;

  virtual MediaKind kind() const = 0;

  // SDP offer/answer, driven by the dialog.
  virtual Result<std::string> createOffer(media::Direction wish) = 0;
  virtual Error acceptAnswer(std::string_view sdp) = 0;
  // The last offer went unanswered (a refused re-INVITE): what was agreed before holds again.
  virtual void cancelOffer() = 0;
  virtual Result<std::string> answerOffer(std::string_view sdp) = 0;
  virtual bool negotiated() const = 0;

  // The received audio in the negotiated codec, one packet's payload per read; reads block until a
  // packet arrives or the media is closed (media::kEndOfMedia). Fails before negotiation.
  virtual Result<std::shared_ptr<media::Reader>> audioReader(MediaProps* props = nullptr) = 0;
  // Audio to send, one encoded 20 ms frame per write. When dtmf is given, the RTP telephone-event writer is
  // set up with it, and the request fails when the peer agreed to no telephone events.
  virtual Result<std::shared_ptr<media::Writer>> audioWriter(MediaProps* props = nullptr,
                                                            std::shared_ptr<media::DtmfWriter>* dtmf = nullptr) = 0;
  // The sequence number and timestamp of the last packet the audio reader handed out (zeros before the
  // first); none when this media has no RTP packet reader.
  virtual std::optional<media::RtpHeaderFields> lastPacketHeader() const = 0;
  // Ends the call's media and wakes a blocked reader. Idempotent.
  virtual Error close() = 0;

  // Told after each offer/answer that the established dialog completed (a re-INVITE or UPDATE of either
  // side, an answer in an ACK), on that exchange's thread and with no lock of the dialog held: the codec
  // may have changed. One listener, set by the media's owner.
  void onRenegotiated(std::function<void()> listener);
  void renegotiated();

 private:
  std::mutex listenerMu_;
  std::function<void()> onRenegotiated_;
};

// Plain RTP, or SDES-SRTP when required: then offers are RTP/SAVP with keys, and an offer or answer
// without usable keys is refused, so such a call never runs unencrypted.
class RtpMedia final : public DialogMedia {
 public:
  static Result<std::shared_ptr<RtpMedia>> open(media::MediaOptions options);

  MediaKind kind() const override { return srtp_ ? MediaKind::SdesSrtp : MediaKind::Rtp; }
  Result<std::string> createOffer(media::Direction wish) override;
  Error acceptAnswer(std::string_view sdp) override;
  void cancelOffer() override;
  Result<std::string> answerOffer(std::string_view sdp) override;
  bool negotiated() const override;

  Result<std::shared_ptr<media::Reader>> audioReader(MediaProps* props) override;
  Result<std::shared_ptr<media::Writer>> audioWriter(MediaProps* props,
                                                    std::shared_ptr<media::DtmfWriter>* dtmf) override;
  std::optional<media::RtpHeaderFields> lastPacketHeader() const override;
  Error close() override;

  // What the last exchange settled (for tests and diagnostics).
  std::optional<media::Negotiated> agreed() const { return session_->agreed(); }
  std::shared_ptr<media::RtpSession> rtp() const { return session_->rtp(); }

 private:
  RtpMedia(std::unique_ptr<media::MediaSession> s, bool srtp) : session_(std::move(s)), srtp_(srtp) {}
  // Refuses an agreement without SRTP keys when SRTP is required.
  Error checkSecure() const;

  std::unique_ptr<media::MediaSession> session_;
  bool srtp_;
};

}  // namespace tesk::sip
