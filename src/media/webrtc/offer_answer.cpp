/*
 * Negotiates one WebRTC audio stream by SDP offer/answer. createOffer records `offered_` and
 * `wish_`, then acceptAnswer or cancelOffer closes that exchange. For an incoming offer,
 * chooseStream picks the section and answerOffer writes the reply. Both paths end in an Agreement
 * stored as `agreed_`, which pins the codec, DTLS role, certificate and ICE credentials for the
 * rest of the call.
 */
#include "media/webrtc/offer_answer.hpp"

#include <algorithm>

#include "media/random.hpp"

namespace tesk::media::webrtc {
namespace {

constexpr std::string_view kOfferMid = "0";
constexpr std::string_view kTelephoneEvents = "0-16";

// Both the feedback profile and the plain SAVP profile are accepted.
bool webrtcProto(std::string_view proto) { return proto == kWebRtcProto || proto == "UDP/TLS/RTP/SAVP"; }

std::vector<Codec> withTelephoneEvent(const Codec& audio, std::optional<std::uint8_t> te) {
  std::vector<Codec> codecs{audio};
  if (te) {
    Codec c = telephoneEvent();
    c.payloadType = *te;
    // The event rate follows the audio codec, e.g. audio at 48000 gives telephone-event/48000.
    c.clockRate = audio.clockRate;
    codecs.push_back(c);
  }
  return codecs;
}

sdp::Media audioSection(const std::vector<Codec>& codecs, std::string proto) {
  sdp::Media m;
  m.type = "audio";
  m.proto = std::move(proto);
  for (const auto& c : codecs) m.formats.push_back(std::to_string(c.payloadType));
  for (const auto& c : codecs) {
    std::string map = std::to_string(c.payloadType) + " " + c.name + "/" + std::to_string(c.clockRate);
    // Channels are written only above one, e.g. "8 PCMA/8000" but "111 opus/48000/2".
    if (c.channels > 1) map += "/" + std::to_string(c.channels);
    m.add("rtpmap", map);
  }
  for (const auto& c : codecs) {
    if (c.isTelephoneEvent()) m.add("fmtp", std::to_string(c.payloadType) + " " + std::string(kTelephoneEvents));
  }
  m.add("ptime", "20");
  return m;
}

// The role this side takes from the peer's setup attribute (RFC 8842): an offerer that does not say
// it leaves the choice to us and we connect; an answer without it means the peer connects (RFC 4145).
DtlsRole roleAgainst(std::optional<Setup> peer, bool peerOffered) {
  if (!peer) return peerOffered ? DtlsRole::Client : DtlsRole::Server;
  // Any stated value other than active, passive or actpass alike, makes this side the client.
  return *peer == Setup::Active ? DtlsRole::Server : DtlsRole::Client;
}

Setup setupOf(DtlsRole r) { return r == DtlsRole::Client ? Setup::Active : Setup::Passive; }

// The comparison ignores order: both copies are sorted by their SDP value first, so the same set
// listed differently counts as equal.
bool sameFingerprints(std::vector<Fingerprint> a, std::vector<Fingerprint> b) {
  auto key = [](const Fingerprint& f) { return f.sdpValue(); };
  auto less = [&](const Fingerprint& x, const Fingerprint& y) { return key(x) < key(y); };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  return a == b;
}

}  // namespace

OfferAnswer::OfferAnswer(std::vector<Codec> codecs) : codecs_(std::move(codecs)) {
  if (codecs_.empty()) codecs_ = defaultCodecs();
  // The id is kept to 31 bits, 0 to 2147483647, and the session version starts at the same number.
  auto id = randomU32() & 0x7FFFFFFF;
  sessionId_ = std::to_string(id);
  version_ = id;
}

sdp::Session OfferAnswer::skeleton(const LocalTransport& local) {
  // Every description after the first raises the version by one, e.g. 1000, then 1001 for a
  // re-offer.
  if (written_) ++version_;
  written_ = true;
  const std::string& address = local.ice.defaultAddress;
  sdp::Session s;
  s.origin.sessionId = sessionId_;
  s.origin.sessionVersion = version_;
  s.origin.address = {"IN", addrType(address), address};
  s.connection = sdp::Connection{"IN", addrType(address), address};
  return s;
}

Result<std::string> OfferAnswer::createOffer(Direction wish, const LocalTransport& local) {
  // A running call keeps its codec: its coders are built for it.
  std::vector<Codec> codecs = agreed_ ? withTelephoneEvent(agreed_->audio, agreed_->telephoneEvent) : codecs_;
  sdp::Session s = skeleton(local);
  s.add("group", "BUNDLE " + std::string(kOfferMid));
  sdp::Media m = audioSection(codecs, kWebRtcProto);
  addTransport(m, local, Setup::ActPass, std::string(kOfferMid));
  m.add(std::string(directionName(wish)));
  s.media.push_back(std::move(m));
  // The previous wish is kept so cancelOffer can restore it.
  previousWish_ = wish_;
  wish_ = wish;
  offered_ = codecs;
  return sdp::write(s);
}

void OfferAnswer::cancelOffer() {
  if (!offered_) return;
  wish_ = previousWish_;
  offered_.reset();
}

Error OfferAnswer::keepsAssociation(Agreement& next) const {
  if (!agreed_) return {};
  // A running call must keep its DTLS association and ICE credentials; when they hold, the role
  // agreed first is kept whatever the new setup says.
  if (!sameFingerprints(next.remoteFingerprints, agreed_->remoteFingerprints)) {
    return fail("the peer changed its DTLS certificate during the call");
  }
  if (next.remoteIce.ufrag != agreed_->remoteIce.ufrag || next.remoteIce.pwd != agreed_->remoteIce.pwd) {
    return fail("ICE restart during the call is not supported");
  }
  next.role = agreed_->role;
  return {};
}

Result<Agreement> OfferAnswer::acceptAnswer(std::string_view text) {
  if (!offered_) return fail("no offer to answer");
  auto parsed = sdp::parse(text);
  if (!parsed) return parsed.error();
  const sdp::Session& answer = *parsed;
  if (answer.media.empty()) return fail("answer has no media");
  const sdp::Media& m = answer.media.front();
  // Only the first media section is read, and port 0 there means the peer refused it.
  if (m.type != "audio" || m.port == 0) return fail("audio stream refused by the peer");
  if (!webrtcProto(m.proto)) return fail("unsupported media protocol " + m.proto);
  auto transport = readTransport(answer, m);
  if (!transport) return transport.error();
  if (!transport->rtcpMux) return fail("the peer does not multiplex RTCP with RTP");
  auto available = describedCodecs(m);
  // The answer's own order decides among the codecs that were offered.
  auto audio = firstCommon(available, *offered_);
  if (!audio) return fail("no acceptable codec in answer");
  // The entry is replaced with the answer's own one so its payload type and parameters are used.
  audio = *std::find_if(available.begin(), available.end(), [&](const Codec& c) { return c.sameFormat(*audio); });

  Agreement a;
  a.audio = *audio;
  a.telephoneEvent = commonTelephoneEvent(*offered_, available, audio->clockRate);
  a.direction = agree(wish_, declaredDirection(answer, m));
  a.remoteIce = transport->ice;
  a.remoteFingerprints = transport->fingerprints;
  a.role = roleAgainst(transport->setup, false);
  if (auto e = keepsAssociation(a)) return e;
  agreed_ = a;
  // On any earlier failure, offered_ stays set, so a later answer to the same offer can still be
  // accepted.
  offered_.reset();
  return a;
}

Result<OfferAnswer::Choice> OfferAnswer::chooseStream(const sdp::Session& offer) const {
  // The last rejection is reported: an offer whose only audio section uses RTP/AVP fails with
  // "unsupported media protocol RTP/AVP".
  Error reason = fail("no audio stream offered");
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    if (m.type != "audio" || m.port == 0) continue;
    if (!webrtcProto(m.proto)) {
      reason = fail("unsupported media protocol " + m.proto);
      continue;
    }
    auto transport = readTransport(offer, m);
    if (!transport) {
      reason = transport.error();
      continue;
    }
    if (!transport->rtcpMux) {
      reason = fail("the offer does not multiplex RTCP with RTP");
      continue;
    }
    auto available = describedCodecs(m);
    std::optional<Codec> audio;
    if (agreed_) {
      // During a call, only the agreed codec's format is accepted; there is no fallback to another
      // common codec.
      auto same = std::find_if(available.begin(), available.end(),
                               [&](const Codec& c) { return c.sameFormat(agreed_->audio); });
      if (same != available.end()) audio = *same;
    } else {
      audio = firstCommon(codecs_, available);
    }
    if (!audio) {
      reason = fail("no acceptable codec offered");
      continue;
    }
    Agreement candidate;
    candidate.audio = *audio;
    candidate.telephoneEvent = commonTelephoneEvent(codecs_, available, audio->clockRate);
    candidate.direction = agree(wish_, declaredDirection(offer, m));
    candidate.remoteIce = transport->ice;
    candidate.remoteFingerprints = transport->fingerprints;
    candidate.role = roleAgainst(transport->setup, true);
    if (auto e = keepsAssociation(candidate)) {
      reason = e;
      continue;
    }
    return Choice{i, std::move(candidate), transport->mid};
  }
  return reason;
}

Error OfferAnswer::checkOffer(std::string_view text) const {
  auto parsed = sdp::parse(text);
  if (!parsed) return parsed.error();
  // Parses and checks the offer without changing any state.
  return chooseStream(*parsed).error();
}

Result<OfferAnswer::Answer> OfferAnswer::answerOffer(std::string_view text,
                                                     const std::function<Result<LocalTransport>()>& local) {
  auto parsed = sdp::parse(text);
  if (!parsed) return parsed.error();
  const sdp::Session& offer = *parsed;
  auto choice = chooseStream(offer);
  if (!choice) return choice.error();
  const std::size_t chosen = choice->index;
  const Agreement& a = choice->agreement;
  const std::optional<std::string>& mid = choice->mid;

  // The local transport is requested only once the offer has been found acceptable.
  auto mine = local();
  if (!mine) return mine.error();
  sdp::Session answer = skeleton(*mine);
  if (mid && bundled(offer, *mid)) answer.add("group", "BUNDLE " + *mid);
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    if (i == chosen) {
      // The chosen section echoes the offer's own protocol string.
      sdp::Media section = audioSection(withTelephoneEvent(a.audio, a.telephoneEvent), m.proto);
      addTransport(section, *mine, setupOf(a.role), mid);
      section.add(std::string(directionName(a.direction)));
      answer.media.push_back(std::move(section));
    } else {
      // Every other section is copied with its type, protocol, formats and mid but without a port
      // or transport.
      sdp::Media refused;
      refused.type = m.type;
      refused.proto = m.proto;
      refused.formats = m.formats;
      if (auto other = m.first("mid")) refused.add("mid", *other);
      answer.media.push_back(std::move(refused));
    }
  }
  agreed_ = a;
  // A pending offer of this side is dropped, since the peer's offer has now been answered.
  offered_.reset();
  return Answer{sdp::write(answer), a};
}

}  // namespace tesk::media::webrtc
