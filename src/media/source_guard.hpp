#pragma once
// Which far-end address a call's plain RTP is taken from. Anyone can send a datagram to our ports, so
// only the address the far end's SDP gives is accepted, with one exception for a far end behind NAT,
// whose packets come from an address its SDP cannot know: once the accepted source has been silent for
// a while, a new source is taken on (latched) after it has sent several audio packets in a row with one
// SSRC and consecutive sequence numbers. One stray packet never moves anything. The negotiated address
// is always accepted and takes the stream back when it speaks again; an offer/answer that moves the far
// end's address starts over (one that leaves it as it was keeps the latch). Silence on hold is no silence:
// nothing latches while the call is held either way, and the far end counts as heard at each offer/answer,
// so no other sender can take over its stream while it is quiet on hold or just after the resume.
#include <chrono>
#include <cstdint>

#include "base/clock.hpp"
#include "media/endpoint.hpp"

namespace tesk::media {

// The same address and port, whichever way the socket reports it.
bool sameSource(const Endpoint& a, const Endpoint& b);

struct LatchOptions {
  bool latch = true;
  int latchPackets = 5;                                // in a row, one SSRC, consecutive sequence numbers
  Clock::duration silence = std::chrono::seconds(1);  // of the accepted source before a latch
};

class SourceGuard {
 public:
  using Options = LatchOptions;
  enum class Verdict {
    Accept,   // from the accepted source
    Latched,  // from a source taken on just now: send there too
    Refuse,
  };

  explicit SourceGuard(Options options = {}) : options_(options) {}

  // The far end's first or changed address: only `negotiated` is accepted, and it counts as heard at `now`.
  void reset(const Endpoint& negotiated, Clock::time_point now);
  // An offer/answer that leaves the far end's address as it was: the accepted source stays and counts as
  // heard at `now`. `bothWays`: the media flow both ways (no hold), the only state in which a latch happens.
  void renew(bool bothWays, Clock::time_point now);
  // One packet; `audio`: it carries the negotiated audio payload type.
  Verdict check(const Endpoint& from, std::uint32_t ssrc, std::uint16_t seq, bool audio, Clock::time_point now);
  const Endpoint& accepted() const { return accepted_; }

 private:
  Options options_;
  Endpoint negotiated_, accepted_;
  Clock::time_point lastHeard_{};
  bool bothWays_ = true;
  struct Candidate {
    Endpoint from;
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    int count = 0;
    Clock::time_point lastAt{};
  } candidate_;
};

}  // namespace tesk::media
