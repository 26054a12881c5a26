#pragma once
// One call's side of SDP offer/answer for a single audio stream: writes offers and answers,
// reads the other side's, and remembers what was agreed so that re-offers stay consistent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "media/negotiation.hpp"

namespace tesk::media {

struct LocalMedia {
  std::vector<Codec> codecs = defaultCodecs();  // order of preference; telephone-event enables RFC 4733
  bool requireSrtp = false;  // SDES: offer RTP/SAVP and refuse offers without usable crypto
  std::string address;       // announced in the origin and connection lines
  std::uint16_t rtpPort = 0; // RTCP is on the next port
};

class OfferAnswer {
 public:
  explicit OfferAnswer(LocalMedia local);

  // An offer with this side's wish for the stream ("sendonly" to hold, "sendrecv" to resume).
  // After an agreement, re-offers keep the agreed codec and SRTP key.
  Result<std::string> createOffer(Direction wish);
  // The answer to the last offer (a repeated answer, as in a 183 and then a 200, is accepted too).
  Result<Negotiated> acceptAnswer(std::string_view answer);
  // The last offer got no answer (a refused re-offer): the wish before it holds again.
  void cancelOffer();

  struct Answer {
    std::string sdp;
    Negotiated media;
  };
  // Answers an offer; a new offer in a running call may move it to another codec. Every error means the
  // offer cannot be accepted (488 Not Acceptable Here; what was agreed before still holds): no acceptable
  // codec, no usable crypto when SRTP is required or the offer asks for it, no audio stream, an unusable
  // connection address or an unparsable description.
  Result<Answer> answerOffer(std::string_view offer);
  // Why answerOffer would refuse this offer, by the same rules, with nothing written or kept; none when it
  // would answer it.
  Error checkOffer(std::string_view offer) const;

  Direction wish() const { return wish_; }
  const std::optional<Negotiated>& agreed() const { return agreed_; }
  // The session version of the last description written.
  std::uint64_t sessionVersion() const { return version_; }

 private:
  // The offer's first audio stream this side can answer, and what it would agree to (its own key not yet
  // made).
  struct Choice {
    std::size_t index;
    Negotiated media;
  };

  sdp::Session skeleton();
  sdp::Media audioMedia(std::vector<Codec> codecs, Direction d, const std::vector<CryptoAttribute>& crypto,
                        bool savp) const;
  Result<std::vector<CryptoAttribute>> offerCrypto();
  Result<Negotiated> remoteEndpoints(const sdp::Session& s, const sdp::Media& m) const;
  Result<Choice> chooseStream(const sdp::Session& offer) const;
  // The offered crypto line to answer: the running call's suite while it is still offered.
  Result<CryptoAttribute> offeredCrypto(const sdp::Media& offered) const;
  // This side's line answering it: the running call's key for the same suite, else a fresh one.
  Result<CryptoAttribute> answeringCrypto(const CryptoAttribute& remote) const;

  LocalMedia local_;
  std::string sessionId_;
  std::uint64_t version_ = 0;
  bool written_ = false;
  Direction wish_ = Direction::SendRecv;
  Direction previousWish_ = Direction::SendRecv;
  std::optional<Negotiated> agreed_;
  // The last offer made: its codecs and crypto lines, to read the answer against.
  std::optional<std::vector<Codec>> offeredCodecs_;
  std::vector<CryptoAttribute> offeredCrypto_;
  std::vector<CryptoAttribute> initialCrypto_;  // the lines of the first offer, reused until agreement
  bool offeredSavp_ = false;
};

}  // namespace tesk::media
