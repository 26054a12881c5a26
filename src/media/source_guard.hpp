#pragma once
// Which far-end address a call's plain RTP is taken from. Anyone can send a datagram to our ports, so
// only the far end's sources are accepted: the address its SDP gives, and a source learnt for a far end
// behind NAT, whose packets come from an address its SDP cannot know.
//
// A new source is learnt only where the call's media is new: after an offer/answer (the first one starts
// the call) and before any of the far end's packets has been taken since. It is taken on (latched) once
// the far end has been silent for a while and it has sent several audio packets in a row with one SSRC
// and consecutive sequence numbers; one stray packet never moves anything. Once the far end has been
// heard, a pause of its audio (silence suppression, a hiccup) opens nothing to another sender: past the
// new media, a new source is taken on only when it carries the far end's own stream on, its SSRC with the
// sequence numbers that follow (a NAT that moved the far end to another port), which an off-path sender
// cannot know. The negotiated address, and the source the far end was heard from before the last
// latch, are always accepted and take the stream back when they speak. An offer/answer that moves the far
// end's address starts over; one that leaves it as it was keeps the far end's sources. Silence on hold is
// no silence: nothing latches while the call is held either way, and the far end counts as heard at each
// offer/answer, so no other sender can take over its stream while it is quiet on hold or just after it.
//
// A source on the host its SDP names is the far end's over one on another host: while the stream is taken
// from another host, a run from the signalled host (its NAT or firewall gave it another port) takes it over
// without the wait for silence, whoever keeps sending from elsewhere, and the source it took over from is
// forgotten. Sources on other hosts than the signalled one cannot be told apart: the first to latch keeps the
// stream. Only SRTP tells the far end from anyone else in every case.
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "media/endpoint.hpp"

namespace tesk::media {

// The same address and port, whichever way the socket reports it.
bool sameSource(const Endpoint& a, const Endpoint& b);
// The same address, whatever the ports.
bool sameHost(const Endpoint& a, const Endpoint& b);

struct LatchOptions {
  bool latch = true;
  int latchPackets = 5;                                // in a row, one SSRC, consecutive sequence numbers
  Clock::duration silence = std::chrono::seconds(1);  // of the far end before a latch
};

class SourceGuard {
 public:
  using Options = LatchOptions;
  enum class Verdict {
    Accept,   // from the accepted source
    Latched,  // from a source taken on just now, or taking the stream back: send there too
    Refuse,
  };

  explicit SourceGuard(Options options = {}) : options_(options) {}

  // The far end's first or changed address: only `negotiated` is accepted, and it counts as heard at `now`.
  void reset(const Endpoint& negotiated, Clock::time_point now);
  // An offer/answer that leaves the far end's address as it was: its sources stay and it counts as heard
  // at `now`. `bothWays`: the media flow both ways (no hold), the only state in which a latch happens.
  void renew(bool bothWays, Clock::time_point now);
  // One packet; `audio`: it carries the negotiated audio payload type.
  Verdict check(const Endpoint& from, std::uint32_t ssrc, std::uint16_t seq, bool audio, Clock::time_point now);
  const Endpoint& accepted() const { return accepted_; }
  // The SSRC of the far end's stream as last taken; none before its first packet from a new address.
  std::optional<std::uint32_t> streamSsrc() const {
    return stream_.known ? std::optional<std::uint32_t>(stream_.ssrc) : std::nullopt;
  }

 private:
  // Whether a source that is none of the far end's may become a candidate for the latch with this packet.
  bool mayLearn(std::uint32_t ssrc, std::uint16_t seq, bool audio) const;
  // Whether a source on the signalled host would take the stream from the source accepted now.
  bool prefers(const Endpoint& from) const;
  Verdict heard(const Endpoint& from, std::uint32_t ssrc, std::uint16_t seq, Clock::time_point now);

  Options options_;
  Endpoint negotiated_, accepted_;
  Endpoint earlier_;  // the far end's source before the last latch; none when that was `negotiated_`
  Clock::time_point lastHeard_{};
  bool bothWays_ = true;
  bool mediaNew_ = true;  // no packet of the far end taken since the last offer/answer
  struct Stream {
    bool known = false;
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
  } stream_;  // the far end's, as last taken
  struct Candidate {
    Endpoint from;
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    int count = 0;
    Clock::time_point lastAt{};
  } candidate_;
};

}  // namespace tesk::media
