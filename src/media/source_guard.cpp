#include "media/source_guard.hpp"

#include <netinet/in.h>

namespace tesk::media {
namespace {
// A candidate that has not sent for this long gives way to another sender.
constexpr auto kCandidateStale = std::chrono::milliseconds(200);
}  // namespace

bool sameSource(const Endpoint& a, const Endpoint& b) {
  // A dual-stack socket reports IPv4 senders as IPv4-mapped IPv6 addresses.
  return a.valid() && b.valid() && a.forFamily(AF_INET6) == b.forFamily(AF_INET6);
}

void SourceGuard::reset(const Endpoint& negotiated, Clock::time_point now) {
  negotiated_ = accepted_ = negotiated;
  lastHeard_ = now;
  candidate_ = {};
}

void SourceGuard::renew(bool bothWays, Clock::time_point now) {
  bothWays_ = bothWays;
  lastHeard_ = now;
  candidate_ = {};
}

SourceGuard::Verdict SourceGuard::check(const Endpoint& from, std::uint32_t ssrc, std::uint16_t seq, bool audio,
                                        Clock::time_point now) {
  if (sameSource(from, accepted_) || sameSource(from, negotiated_)) {
    bool back = !sameSource(from, accepted_);
    accepted_ = from;
    lastHeard_ = now;
    candidate_ = {};
    return back ? Verdict::Latched : Verdict::Accept;
  }
  if (!options_.latch || !bothWays_ || now - lastHeard_ < options_.silence) {
    candidate_ = {};
    return Verdict::Refuse;
  }
  if (!audio) return Verdict::Refuse;
  bool sameCandidate = candidate_.count > 0 && sameSource(candidate_.from, from);
  if (sameCandidate && candidate_.ssrc == ssrc && seq == static_cast<std::uint16_t>(candidate_.seq + 1)) {
    ++candidate_.count;
  } else if (sameCandidate || candidate_.count == 0 || now - candidate_.lastAt >= kCandidateStale) {
    candidate_ = {from, ssrc, seq, 1, now};
  } else {
    return Verdict::Refuse;  // another sender's packets in between do not break a candidate's run
  }
  candidate_.seq = seq;
  candidate_.lastAt = now;
  if (candidate_.count < options_.latchPackets) return Verdict::Refuse;
  accepted_ = from;
  lastHeard_ = now;
  candidate_ = {};
  return Verdict::Latched;
}

}  // namespace tesk::media
