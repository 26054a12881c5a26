#pragma once
// The pieces of SDP offer/answer (RFC 3264) for one audio stream: directions, codec matching
// and the outcome both sides agree on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/codec.hpp"
#include "media/sdes.hpp"
#include "media/sdp.hpp"

namespace tesk::media {

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };

std::string_view directionName(Direction d);
bool sends(Direction d);
bool receives(Direction d);
Direction makeDirection(bool send, bool receive);
// What this side may do, given its own wish and the direction the other side declared
// (an offer's "sendonly" against a wish of "sendrecv" gives "recvonly": the mirrored answer).
Direction agree(Direction local, Direction remote);
// The direction a media description declares: its own attribute, else the session's, else sendrecv.
Direction declaredDirection(const sdp::Session& s, const sdp::Media& m);

// The codecs of one media description in its order: by rtpmap, else by static payload type.
// Formats that are neither are left out.
std::vector<Codec> describedCodecs(const sdp::Media& m);

// "IP4" or "IP6" for the address of an SDP o= or c= line.
std::string addrType(const std::string& address);
// The first of `wanted` (in its order) that `available` also has, with the payload type of `available`.
std::optional<Codec> firstCommon(const std::vector<Codec>& wanted, const std::vector<Codec>& available);
// The telephone-event format of `available` that runs at `clockRate`, when `local` wants events.
std::optional<std::uint8_t> commonTelephoneEvent(const std::vector<Codec>& local, const std::vector<Codec>& available,
                                                 std::uint32_t clockRate);

// What an offer/answer exchange settled for the audio stream.
struct Negotiated {
  Codec audio;                                // with the agreed payload type
  std::optional<std::uint8_t> telephoneEvent;  // payload type, when both sides do RFC 4733 events
  std::string remoteAddress;
  std::uint16_t remoteRtpPort = 0;
  std::string remoteRtcpAddress;
  std::uint16_t remoteRtcpPort = 0;
  Direction direction = Direction::SendRecv;  // what this side does
  std::optional<CryptoAttribute> localCrypto;   // SRTP when both are set: ours protects what we send
  std::optional<CryptoAttribute> remoteCrypto;  // and theirs what we receive
  bool srtp() const { return localCrypto && remoteCrypto; }
};

}  // namespace tesk::media
