#pragma once
// What a far end of the rig received, as opposed to what we counted as sent: the RTP packets that arrived at
// the audio port its own SDP gave (read off the loopback, so a packet sent to any other port counts for
// nothing), judged for a sustained stream of one source carrying our tone, and the RFC 4733 telephone events
// among them on the payload type it negotiated.
#include <algorithm>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "media/g711.hpp"
#include "rtp_sniffer.hpp"
#include "tone.hpp"

namespace tesk::phone::testing {

using Ports = std::set<int>;

// The audio ports ("m=audio N") of the SDP bodies in the messages a sipp scenario sent, in the order of their
// first use, read from its -trace_msg file: sipp writes each as "... message sent ..." and the message.
inline std::vector<int> sippSentAudioPorts(const std::string& trace) {
  std::vector<int> ports;
  static const std::regex mAudio(R"(\nm=audio (\d+) )");
  std::size_t at = 0;
  while ((at = trace.find("message sent", at)) != std::string::npos) {
    std::size_t end = trace.find("message received", at);
    std::string sent = trace.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (std::sregex_iterator m(sent.begin(), sent.end(), mAudio), none; m != none; ++m) {
      int port = std::stoi((*m)[1]);
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    at = end;
  }
  return ports;
}

// The G.711 audio (payload type 0 or 8) that arrived at the far end's ports, and whether its stream arrived
// whole: from its first packet (marked) on, with no sequence number missing. A sender that starts at a wrong
// port and is put right later (the far end's packets show where it is) leaves a stream without its start.
struct AudioArrived {
  std::size_t packets = 0;
  std::set<std::uint32_t> sources;  // SSRCs
  bool fromTheStart = false;        // the first packet of the (first) source carries the marker
  int gaps = 0;                     // places where a sequence number is missing, over all sources
  double share = 0;                 // of the decoded sound's energy at the tone, over its last second
  std::size_t samples = 0;

  std::string text() const {
    std::ostringstream s;
    s << packets << " audio packets from " << sources.size() << " source(s), "
      << (fromTheStart ? "from its first packet" : "without its first (marked) packet") << ", " << gaps
      << " sequence gap(s), tone share " << share << " of " << samples << " samples";
    return s.str();
  }
  // A sustained stream (at least `least` packets) of the one source `ssrc` (any, when 0), whole, holding the
  // tone.
  bool carries(std::size_t least, std::uint32_t ssrc = 0) const {
    bool one = sources.size() == 1 && (ssrc == 0 || *sources.begin() == ssrc);
    return packets >= least && one && fromTheStart && gaps == 0 && share > 0.5;
  }
};

inline AudioArrived audioArrived(const std::vector<RtpSeen>& seen, const Ports& ports, double hz) {
  AudioArrived a;
  std::vector<std::int16_t> sound;
  std::map<std::uint32_t, std::uint16_t> lastSeq;
  for (const auto& p : seen) {
    if (!ports.count(p.dstPort)) continue;
    // Telephone events share the stream's sequence numbers.
    if (auto last = lastSeq.find(p.ssrc); last == lastSeq.end()) {
      if (lastSeq.empty()) a.fromTheStart = p.marker;
    } else if (p.seq != static_cast<std::uint16_t>(last->second + 1)) {
      ++a.gaps;
    }
    lastSeq[p.ssrc] = p.seq;
    if (p.payloadType != 0 && p.payloadType != 8) continue;
    ++a.packets;
    a.sources.insert(p.ssrc);
    for (auto code : p.payload) {
      sound.push_back(p.payloadType == 8 ? media::g711::alawDecode(code) : media::g711::ulawDecode(code));
    }
  }
  if (sound.size() > 8000) sound.erase(sound.begin(), sound.end() - 8000);
  a.samples = sound.size();
  a.share = tesk::sip::testing::toneShare(sound, hz);
  return a;
}

// The keys of the RFC 4733 events of payload type pt that arrived at the far end's ports, in order: one per
// event (its RTP timestamp), its key when the event is well formed (the first packet marked, one event code
// throughout, durations that do not shrink, an end packet), else '?'.
inline std::string eventsArrived(const std::vector<RtpSeen>& seen, const Ports& ports, int pt) {
  struct Event {
    std::vector<const RtpSeen*> packets;
  };
  std::vector<std::uint32_t> order;
  std::map<std::uint32_t, Event> events;
  for (const auto& p : seen) {
    if (!ports.count(p.dstPort) || p.payloadType != pt || p.payload.size() < 4) continue;
    if (!events.count(p.timestamp)) order.push_back(p.timestamp);
    events[p.timestamp].packets.push_back(&p);
  }
  static constexpr char kKeys[] = "0123456789*#ABCD";
  std::string keys;
  for (auto ts : order) {
    const auto& ps = events[ts].packets;
    int code = ps.front()->payload[0];
    bool wellFormed = ps.front()->marker && code < 16, ended = false;
    int lastDuration = 0;
    for (const auto* p : ps) {
      int duration = p->payload[2] << 8 | p->payload[3];
      wellFormed = wellFormed && p->payload[0] == code && duration >= lastDuration;
      lastDuration = duration;
      ended = ended || (p->payload[1] & 0x80);
    }
    keys += wellFormed && ended ? kKeys[code] : '?';
  }
  return keys;
}

// The RFC 4733 events of payload type pt among packets of an encrypted stream, as their RTP headers show them
// (SRTP hides the event codes and end bits): one per timestamp, counted when its first packet is marked and it
// has at least the three packets that close an event.
inline int eventsByHeader(const std::vector<RtpSeen>& seen, int pt) {
  std::vector<std::uint32_t> order;
  std::map<std::uint32_t, std::vector<const RtpSeen*>> events;
  for (const auto& p : seen) {
    if (p.payloadType != pt) continue;
    if (!events.count(p.timestamp)) order.push_back(p.timestamp);
    events[p.timestamp].push_back(&p);
  }
  int n = 0;
  for (auto ts : order) n += events[ts].front()->marker && events[ts].size() >= 3;
  return n;
}

// The payload types of the packets that arrived at the far end's ports; all of them when no port is given.
inline std::string payloadTypesArrived(const std::vector<RtpSeen>& seen, const Ports& ports = {}) {
  std::map<int, int> n;
  for (const auto& p : seen) {
    if (ports.empty() || ports.count(p.dstPort)) ++n[p.payloadType];
  }
  std::ostringstream s;
  for (auto [pt, count] : n) s << " pt " << pt << ": " << count;
  return n.empty() ? " none" : s.str();
}

}  // namespace tesk::phone::testing
