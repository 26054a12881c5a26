/*
 * Reads the audio-related parts of an SDP media description and works out what two sides agree on.
 * describedCodecs turns the m= format list into codecs, either from rtpmap lines or from static
 * payload types. firstCommon and commonTelephoneEvent then pick the audio codec and the DTMF
 * payload type from two such lists. agree combines two declared directions into what this side may
 * do.
 */
#include "media/negotiation.hpp"

#include <algorithm>
#include <charconv>

namespace tesk::media {
namespace {

std::optional<std::uint8_t> payloadType(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Accepts only a whole decimal number that fits the 7-bit payload type, e.g. "8" gives 8, while
  // "128", "8a" and "" give none.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > 127) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

// "<pt> <name>/<rate>[/<channels>]"
std::optional<Codec> parseRtpmap(std::string_view value, std::uint8_t pt) {
  auto sp = value.find(' ');
  // The line must name this payload type, e.g. "0 PCMU/8000" matches only pt 0.
  if (sp == std::string_view::npos || payloadType(value.substr(0, sp)) != pt) return std::nullopt;
  std::string_view enc = value.substr(sp + 1);
  while (!enc.empty() && enc.front() == ' ') enc.remove_prefix(1);
  auto slash = enc.find('/');
  // An empty encoding name, as in "/8000", is refused.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  Codec c;
  c.name = std::string(enc.substr(0, slash));
  c.payloadType = pt;
  std::string_view rest = enc.substr(slash + 1);
  auto slash2 = rest.find('/');
  std::string_view rate = rest.substr(0, slash2);
  auto [p, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), c.clockRate);
  // The rate must be all digits and non-zero; in "PCMA/8000/1" the rate is "8000" and the channel
  // count "1".
  if (ec != std::errc() || p != rate.data() + rate.size() || c.clockRate == 0) return std::nullopt;
  if (slash2 != std::string_view::npos) {
    std::string_view ch = rest.substr(slash2 + 1);
    auto [q, ec2] = std::from_chars(ch.data(), ch.data() + ch.size(), c.channels);
    // A channel count, when present, must be between 1 and 8.
    if (ec2 != std::errc() || q != ch.data() + ch.size() || c.channels < 1 || c.channels > 8) return std::nullopt;
  }
  return c;
}

std::optional<Direction> directionAttribute(const sdp::AttributeList& l) {
  for (const auto& a : l.attributes) {
    // Only attributes without a value can be a direction; the first one that matches, in list
    // order, wins.
    if (a.value) continue;
    for (auto d : {Direction::SendRecv, Direction::SendOnly, Direction::RecvOnly, Direction::Inactive}) {
      if (a.name == directionName(d)) return d;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view directionName(Direction d) {
  switch (d) {
    case Direction::SendRecv:
      return "sendrecv";
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::Inactive:
      return "inactive";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

bool sends(Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; }
bool receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }

Direction makeDirection(bool send, bool receive) {
  if (send && receive) return Direction::SendRecv;
  if (send) return Direction::SendOnly;
  if (receive) return Direction::RecvOnly;
  return Direction::Inactive;
}

Direction agree(Direction local, Direction remote) {
  // Example: a local sendonly (hold) against a remote sendrecv gives send=true and receive=false,
  // so SendOnly; a sendonly against a sendonly gives Inactive.
  return makeDirection(sends(local) && receives(remote), receives(local) && sends(remote));
}

Direction declaredDirection(const sdp::Session& s, const sdp::Media& m) {
  if (auto d = directionAttribute(m)) return *d;
  if (auto d = directionAttribute(s)) return *d;
  return Direction::SendRecv;
}

std::vector<Codec> describedCodecs(const sdp::Media& m) {
  std::vector<Codec> out;
  auto maps = m.all("rtpmap");
  for (const auto& f : m.formats) {
    auto pt = payloadType(f);
    if (!pt) continue;
    std::optional<Codec> c;
    for (const auto& v : maps) {
      // The first rtpmap that parses for this payload type wins, so a malformed one for it is
      // passed over.
      if ((c = parseRtpmap(v, *pt))) break;
    }
    // A format with no usable rtpmap falls back to the static payload type table.
    if (!c) c = staticPayloadType(*pt);
    // Formats known neither way are dropped, so the list can be shorter than m.formats.
    if (!c) continue;
    // Our records carry the frame length and preferred letter case; keep the peer's payload type.
    for (const auto& known : {pcma(), pcmu(), telephoneEvent()}) {
      if (known.sameFormat(*c)) {
        c->name = known.name;
        c->frame = known.frame;
      }
    }
    out.push_back(*c);
  }
  return out;
}

std::string addrType(const std::string& address) {
  // Any colon counts as IPv6; everything else, a host name included, is reported as IP4.
  return address.find(':') == std::string::npos ? "IP4" : "IP6";
}

std::optional<Codec> firstCommon(const std::vector<Codec>& wanted, const std::vector<Codec>& available) {
  for (const auto& w : wanted) {
    // telephone-event is never picked as the audio codec. The outer loop follows wanted's order,
    // so wanted decides the priority.
    if (w.isTelephoneEvent()) continue;
    for (const auto& a : available) {
      // Returns the entry from available, so the payload type is that list's.
      if (a.sameFormat(w)) return a;
    }
  }
  return std::nullopt;
}

std::optional<std::uint8_t> commonTelephoneEvent(const std::vector<Codec>& local, const std::vector<Codec>& available,
                                                 std::uint32_t clockRate) {
  // No payload type is returned unless the local list offers telephone-event at all.
  if (std::none_of(local.begin(), local.end(), [](const Codec& c) { return c.isTelephoneEvent(); })) {
    return std::nullopt;
  }
  for (const auto& a : available) {
    // Only a format at the audio codec's rate qualifies: with audio at 8000 Hz, a
    // telephone-event/8000 at pt 101 gives 101, while one at 16000 alone gives none.
    if (a.isTelephoneEvent() && a.clockRate == clockRate) return a.payloadType;
  }
  return std::nullopt;
}

}  // namespace tesk::media
