#pragma once
// One call's side of SDP offer/answer for a WebRTC audio stream: the codec, the direction, the peer's
// ICE and DTLS parameters and this side's DTLS role. Re-offers (hold, resume) keep the codec, the
// ICE session and the DTLS association; a peer that changes its certificate or restarts ICE mid-call
// is refused.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/negotiation.hpp"
#include "media/webrtc/description.hpp"
#include "media/webrtc/dtls_endpoint.hpp"

namespace tesk::media::webrtc {

struct Agreement {
  Codec audio;                                 // with the agreed payload type
  std::optional<std::uint8_t> telephoneEvent;  // payload type, when both sides do RFC 4733 events
  Direction direction = Direction::SendRecv;   // what this side does
  IceDescription remoteIce;
  std::vector<Fingerprint> remoteFingerprints;
  DtlsRole role = DtlsRole::Client;            // this side's
};

class OfferAnswer {
 public:
  explicit OfferAnswer(std::vector<Codec> codecs);

  Result<std::string> createOffer(Direction wish, const LocalTransport& local);
  Result<Agreement> acceptAnswer(std::string_view sdp);
  // The last offer got no answer: the wish before it holds again.
  void cancelOffer();

  struct Answer {
    std::string sdp;
    Agreement media;
  };
  // `local` is asked for this side's transport only once the offer has proved acceptable.
  // Every error means the offer cannot be accepted (488 Not Acceptable Here).
  Result<Answer> answerOffer(std::string_view sdp, const std::function<Result<LocalTransport>()>& local);
  // Why answerOffer would refuse this offer, by the same rules, with nothing written or kept; none when it
  // would answer it.
  Error checkOffer(std::string_view sdp) const;

  const std::optional<Agreement>& agreed() const { return agreed_; }
  Direction wish() const { return wish_; }

 private:
  sdp::Session skeleton(const LocalTransport& local);
  // The offer's first audio stream this side can answer, and what it would agree to.
  struct Choice {
    std::size_t index;
    Agreement agreement;
    std::optional<std::string> mid;
  };
  Result<Choice> chooseStream(const sdp::Session& offer) const;
  // What stays fixed once a call runs: the peer's certificate, its ICE session and the DTLS roles.
  Error keepsAssociation(Agreement& next) const;

  std::vector<Codec> codecs_;
  std::string sessionId_;
  std::uint64_t version_;
  bool written_ = false;
  Direction wish_ = Direction::SendRecv, previousWish_ = Direction::SendRecv;
  std::optional<std::vector<Codec>> offered_;  // the codecs of the offer awaiting its answer
  std::optional<Agreement> agreed_;
};

}  // namespace tesk::media::webrtc
