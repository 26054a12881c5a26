#include "media/source_guard.hpp"

#include <netinet/in.h>

namespace tesk::media {
namespace {
// A candidate that has not sent for this long gives way to another sender.
constexpr auto kCandidateStale = std::chrono::milliseconds(200);
// How far past the far end's last sequence number its stream may go on from a new port: a minute of
// packets lost while its NAT moved it.
constexpr std::uint16_t kFollowingSeq = 3000;
}  // namespace

bool sameSource(const Endpoint& a, const Endpoint& b) {
  // A dual-stack socket reports IPv4 senders as IPv4-mapped IPv6 addresses.
  return a.valid() && b.valid() && a.forFamily(AF_INET6) == b.forFamily(AF_INET6);
}

bool sameHost(const Endpoint& a, const Endpoint& b) { return sameSource(a.withPort(0), b.withPort(0)); }

void SourceGuard::reset(const Endpoint& negotiated, Clock::time_point now) {
  negotiated_ = accepted_ = negotiated;
  earlier_ = {};
  stream_ = {};
  renew(bothWays_, now);
}

void SourceGuard::renew(bool bothWays, Clock::time_point now) {
  bothWays_ = bothWays;
  lastHeard_ = now;
  mediaNew_ = true;
  candidate_ = {};
}

SourceGuard::Verdict SourceGuard::check(const Endpoint& from, std::uint32_t ssrc, std::uint16_t seq, bool audio,
                                        Clock::time_point now) {
  if (sameSource(from, accepted_) || sameSource(from, negotiated_) || sameSource(from, earlier_)) {
    return heard(from, ssrc, seq, now);
  }
  if (!options_.latch || !bothWays_) {
    candidate_ = {};
    return Verdict::Refuse;
  }
  const bool fromSignalledHost = prefers(from);
  if (fromSignalledHost ? !audio : !mayLearn(ssrc, seq, audio)) return Verdict::Refuse;
  // A run may begin while the far end may still speak, so that a sender who comes in with a burst just as
  // the wait ends does not break the run of one who has been sending all along.
  bool sameCandidate = candidate_.count > 0 && sameSource(candidate_.from, from);
  if (sameCandidate && candidate_.ssrc == ssrc && seq == static_cast<std::uint16_t>(candidate_.seq + 1)) {
    ++candidate_.count;
  } else if (sameCandidate || candidate_.count == 0 || now - candidate_.lastAt >= kCandidateStale ||
             (fromSignalledHost && !prefers(candidate_.from))) {
    candidate_ = {from, ssrc, seq, 1, now};
  } else {
    return Verdict::Refuse;  // another sender's packets in between do not break a candidate's run
  }
  candidate_.seq = seq;
  candidate_.lastAt = now;
  if (candidate_.count < options_.latchPackets) return Verdict::Refuse;
  if (!fromSignalledHost && now - lastHeard_ < options_.silence) return Verdict::Refuse;
  // The source it takes over from may still be the far end's own: it stays accepted until it speaks again.
  // Not so a source on another host that the signalled host's run wins over: that may be anyone's.
  earlier_ = sameSource(accepted_, negotiated_) || fromSignalledHost ? Endpoint{} : accepted_;
  heard(from, ssrc, seq, now);
  return Verdict::Latched;
}

bool SourceGuard::prefers(const Endpoint& from) const {
  return sameHost(from, negotiated_) && !sameHost(accepted_, negotiated_);
}

bool SourceGuard::mayLearn(std::uint32_t ssrc, std::uint16_t seq, bool audio) const {
  if (!audio) return false;
  if (mediaNew_) return true;
  auto ahead = static_cast<std::uint16_t>(seq - stream_.seq);
  return stream_.known && ssrc == stream_.ssrc && ahead >= 1 && ahead <= kFollowingSeq;
}

SourceGuard::Verdict SourceGuard::heard(const Endpoint& from, std::uint32_t ssrc, std::uint16_t seq,
                                        Clock::time_point now) {
  bool back = !sameSource(from, accepted_);
  // The far end is back where it was before the last latch: the source latched then is forgotten.
  if (sameSource(from, earlier_)) earlier_ = {};
  accepted_ = from;
  lastHeard_ = now;
  mediaNew_ = false;
  stream_ = {true, ssrc, seq};
  // The run of a source on the signalled host goes on through the packets of one on another host.
  if (!prefers(candidate_.from)) candidate_ = {};
  return back ? Verdict::Latched : Verdict::Accept;
}

}  // namespace tesk::media
