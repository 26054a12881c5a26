/*
 * Keeps one call's offer/answer state for a single audio stream. createOffer records the offered
 * codecs, crypto lines and wish, and acceptAnswer matches the peer's answer against them and
 * stores agreed_. answerOffer uses chooseStream to pick a stream and makes this side's crypto
 * line. It then writes an answer that refuses every other stream and stores agreed_. Once agreed_
 * is set, re-offers reuse its codec, telephone-event payload type and local crypto, and answers to
 * new offers prefer its codec and suite. skeleton raises the session version for every description
 * after the first.
 */
#include "media/offer_answer.hpp"

#include <charconv>

#include "media/endpoint.hpp"
#include "media/random.hpp"

namespace tesk::media {
namespace {

constexpr std::string_view kAvp = "RTP/AVP";
constexpr std::string_view kSavp = "RTP/SAVP";
// The event range advertised in the fmtp line of every telephone-event format written here.
constexpr std::string_view kTelephoneEvents = "0-16";

std::string rtpmap(const Codec& c) {
  std::string v = std::to_string(c.payloadType) + " " + c.name + "/" + std::to_string(c.clockRate);
  // The channel count is written only above one, e.g. pt 8 PCMA at 8000 gives "8 PCMA/8000".
  if (c.channels > 1) v += "/" + std::to_string(c.channels);
  return v;
}

// "a=rtcp:<port> [IN IP4 <address>]" (RFC 3605)
void applyRtcpAttribute(const sdp::Media& m, Negotiated& n) {
  // Only the first rtcp attribute is read.
  auto v = m.first("rtcp");
  if (!v) return;
  std::string_view s = *v;
  auto sp = s.find(' ');
  std::string_view port = s.substr(0, sp);
  std::uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // A port that is not all digits, or is zero, makes the whole attribute ignored, leaving the
  // defaults from remoteEndpoints.
  if (ec != std::errc() || end != port.data() + port.size() || p == 0) return;
  n.remoteRtcpPort = p;
  if (sp == std::string_view::npos) return;
  auto last = s.rfind(' ');
  std::string addr(s.substr(last + 1));
  // The last token is taken as the address and kept only if it is an IP address; otherwise the
  // connection address stays.
  if (isIpAddress(addr)) n.remoteRtcpAddress = addr;
}

}  // namespace

OfferAnswer::OfferAnswer(LocalMedia local) : local_(std::move(local)) {
  // Masked to 31 bits; the session id and the first version start as the same number.
  auto id = randomU32() & 0x7FFFFFFF;
  sessionId_ = std::to_string(id);
  version_ = id;
  // An empty codec list is replaced by the defaults, so every offer lists formats.
  if (local_.codecs.empty()) local_.codecs = defaultCodecs();
}

sdp::Session OfferAnswer::skeleton() {
  // The first description keeps the initial version and each later offer or answer adds one, e.g.
  // id 1000 gives versions 1000, 1001, 1002.
  if (written_) ++version_;
  written_ = true;
  sdp::Session s;
  s.origin.username = "-";
  s.origin.sessionId = sessionId_;
  s.origin.sessionVersion = version_;
  s.origin.address = {"IN", addrType(local_.address), local_.address};
  s.name = "-";
  s.connection = sdp::Connection{"IN", addrType(local_.address), local_.address};
  return s;
}

sdp::Media OfferAnswer::audioMedia(std::vector<Codec> codecs, Direction d, const std::vector<CryptoAttribute>& crypto,
                                   bool savp) const {
  sdp::Media m;
  m.type = "audio";
  m.port = local_.rtpPort;
  m.proto = std::string(savp ? kSavp : kAvp);
  // Formats, rtpmap lines and then fmtp lines all follow the codec order; static payload types get
  // an rtpmap too.
  for (const auto& c : codecs) m.formats.push_back(std::to_string(c.payloadType));
  for (const auto& c : codecs) m.add("rtpmap", rtpmap(c));
  for (const auto& c : codecs) {
    if (c.isTelephoneEvent()) m.add("fmtp", std::to_string(c.payloadType) + " " + std::string(kTelephoneEvents));
  }
  // ptime is always 20, whatever the codec's frame length.
  m.add("ptime", "20");
  for (const auto& c : crypto) m.add("crypto", c.sdpValue());
  // The direction is a valueless attribute, the form that directionAttribute reads back.
  m.add(std::string(directionName(d)));
  return m;
}

Result<std::vector<CryptoAttribute>> OfferAnswer::offerCrypto() {
  // Once SRTP is agreed, re-offers carry only our agreed line, so the key does not change across
  // hold and resume.
  if (agreed_ && agreed_->localCrypto) return std::vector<CryptoAttribute>{*agreed_->localCrypto};
  if (initialCrypto_.empty()) {
    auto k80 = KeyMaterial::generate();
    if (!k80) return k80.error();
    auto k32 = KeyMaterial::generate();
    if (!k32) return k32.error();
    // Generated once and reused by every offer until an agreement; the two suites get separate
    // keys under tags 1 and 2.
    initialCrypto_ = {{1, CryptoSuite::AesCm128HmacSha1_80, *k80}, {2, CryptoSuite::AesCm128HmacSha1_32, *k32}};
  }
  return initialCrypto_;
}

Result<std::string> OfferAnswer::createOffer(Direction wish) {
  std::vector<Codec> codecs;
  if (agreed_) {
    // Keep the agreed codec: a hold or resume changes the direction only.
    codecs.push_back(agreed_->audio);
    // The telephone-event record keeps its own clock rate and takes the agreed payload type.
    if (agreed_->telephoneEvent) {
      Codec te = telephoneEvent();
      te.payloadType = *agreed_->telephoneEvent;
      codecs.push_back(te);
    }
  } else {
    codecs = local_.codecs;
  }
  // SAVP is used when required or when the call already runs SRTP; a plain RTP call without the
  // requirement stays on AVP.
  bool savp = local_.requireSrtp || (agreed_ && agreed_->srtp());
  std::vector<CryptoAttribute> crypto;
  if (savp) {
    auto c = offerCrypto();
    if (!c) return c.error();
    crypto = *c;
  }
  // Crypto is prepared before skeleton, so a key failure leaves the session version unchanged.
  sdp::Session s = skeleton();
  s.media.push_back(audioMedia(codecs, wish, crypto, savp));
  // Saved so that cancelOffer can restore the wish that held before this offer.
  previousWish_ = wish_;
  wish_ = wish;
  // Stays set after acceptAnswer, which lets a repeated answer be read; only cancelOffer and
  // answerOffer clear it.
  offeredCodecs_ = codecs;
  offeredCrypto_ = crypto;
  offeredSavp_ = savp;
  return sdp::write(s);
}

void OfferAnswer::cancelOffer() {
  // Does nothing when no offer is pending.
  if (!offeredCodecs_) return;
  wish_ = previousWish_;
  offeredCodecs_.reset();
  offeredCrypto_.clear();
}

Result<Negotiated> OfferAnswer::remoteEndpoints(const sdp::Session& s, const sdp::Media& m) const {
  const sdp::Connection* c = s.connectionFor(m);
  if (!c) return fail("no connection address");
  if (!isIpAddress(c->address)) return fail("unusable connection address " + c->address);
  Negotiated n;
  n.remoteAddress = c->address;
  n.remoteRtpPort = m.port;
  n.remoteRtcpAddress = c->address;
  // RTCP defaults to the next port, e.g. 40000 gives 40001; 65535 has no next port, so it gives 0
  // unless a=rtcp names one.
  n.remoteRtcpPort = m.port == 65535 ? 0 : static_cast<std::uint16_t>(m.port + 1);
  applyRtcpAttribute(m, n);
  return n;
}

Result<CryptoAttribute> OfferAnswer::offeredCrypto(const sdp::Media& offered) const {
  std::vector<CryptoAttribute> usable;
  // Lines that do not parse are skipped; the offer's order is kept.
  for (const auto& v : offered.all("crypto")) {
    if (auto c = parseCrypto(v)) usable.push_back(*c);
  }
  if (usable.empty()) return fail("no usable crypto offered");
  // Keep the suite (and with it our key) of a running call when the offer still allows it.
  if (agreed_ && agreed_->localCrypto) {
    for (const auto& c : usable) {
      if (c.suite == agreed_->localCrypto->suite) return c;
    }
  }
  // Otherwise the offer's first usable line is answered.
  return usable.front();
}

Result<CryptoAttribute> OfferAnswer::answeringCrypto(const CryptoAttribute& remote) const {
  CryptoAttribute local;
  if (agreed_ && agreed_->localCrypto && agreed_->localCrypto->suite == remote.suite) {
    local = *agreed_->localCrypto;
  } else {
    // A fresh key whenever the suite changes: a new SRTP context must never restart an old keystream.
    auto key = KeyMaterial::generate();
    if (!key) return key.error();
    local.key = *key;
    local.suite = remote.suite;
  }
  // The tag always comes from the offered line, so the answer's line pairs with it.
  local.tag = remote.tag;
  return local;
}

Result<OfferAnswer::Choice> OfferAnswer::chooseStream(const sdp::Session& offer) const {
  // Each rejected stream overwrites this, so the error names why the last candidate failed; it
  // stays at the default only when no enabled audio stream exists.
  Error reason = fail("no audio stream offered");
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    // Port 0 marks a disabled stream.
    if (m.type != "audio" || m.port == 0) continue;
    bool savp = m.proto == kSavp;
    if (!savp && m.proto != kAvp) {
      reason = fail("unsupported media protocol " + m.proto);
      continue;
    }
    auto available = describedCodecs(m);
    // A new offer may change the codec (RFC 3264 8.3.2): the running one stays while it is still offered,
    // else the call goes on with the first of ours the offer has.
    std::optional<Codec> audio;
    // The running codec goes first; otherwise the local preference order decides.
    if (agreed_) audio = firstCommon({agreed_->audio}, available);
    if (!audio) audio = firstCommon(local_.codecs, available);
    if (!audio) {
      reason = fail("no acceptable codec offered");
      continue;
    }
    auto endpoints = remoteEndpoints(offer, m);
    if (!endpoints) {
      reason = endpoints.error();
      continue;
    }
    Negotiated candidate = *endpoints;
    // Crypto is required when the offer is SAVP or when this side requires SRTP, so an AVP offer
    // still needs usable crypto lines under the requirement.
    if (savp || local_.requireSrtp) {
      auto crypto = offeredCrypto(m);
      if (!crypto) {
        reason = crypto.error();
        continue;
      }
      candidate.remoteCrypto = *crypto;
    }
    candidate.audio = *audio;
    candidate.telephoneEvent = commonTelephoneEvent(local_.codecs, available, audio->clockRate);
    candidate.direction = agree(wish_, declaredDirection(offer, m));
    // When the peer announces an unspecified address, this side stops sending but keeps receiving
    // if that was agreed.
    if (Endpoint::parse(candidate.remoteAddress, 0)->unspecified()) {
      candidate.direction = makeDirection(false, receives(candidate.direction));
    }
    return Choice{i, std::move(candidate)};
  }
  return reason;
}

Error OfferAnswer::checkOffer(std::string_view text) const {
  auto parsed = sdp::parse(text);
  if (!parsed) return parsed.error();
  // Runs the same parse and stream choice as answerOffer, but makes no key and stores nothing.
  return chooseStream(*parsed).error();
}

Result<OfferAnswer::Answer> OfferAnswer::answerOffer(std::string_view text) {
  auto parsed = sdp::parse(text);
  if (!parsed) return parsed.error();
  const sdp::Session& offer = *parsed;
  auto choice = chooseStream(offer);
  if (!choice) return choice.error();
  const std::size_t chosen = choice->index;
  Negotiated n = std::move(choice->media);
  // This side's key is made only after a stream has been chosen, and only when SRTP applies.
  if (n.remoteCrypto) {
    auto local = answeringCrypto(*n.remoteCrypto);
    if (!local) return local.error();
    n.localCrypto = *local;
  }

  // The version is raised only after the choice and the key have succeeded, so a refused offer
  // changes neither the version nor agreed_.
  sdp::Session answer = skeleton();
  // The answer has one media line per offered stream, in the offer's order; each stream not chosen
  // goes back with port 0 and its formats copied.
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    if (i == chosen) {
      std::vector<Codec> codecs{n.audio};
      if (n.telephoneEvent) {
        Codec te = telephoneEvent();
        te.payloadType = *n.telephoneEvent;
        // The clock rate is set to the audio codec's, the rate that commonTelephoneEvent matched.
        te.clockRate = n.audio.clockRate;
        codecs.push_back(te);
      }
      std::vector<CryptoAttribute> crypto;
      if (n.localCrypto) crypto.push_back(*n.localCrypto);
      auto media = audioMedia(codecs, n.direction, crypto, m.proto == kSavp);
      answer.media.push_back(std::move(media));
    } else {
      sdp::Media refused;
      refused.type = m.type;
      refused.port = 0;
      refused.proto = m.proto;
      refused.formats = m.formats;
      answer.media.push_back(std::move(refused));
    }
  }
  agreed_ = n;
  // Any pending offer of ours is dropped, so a later acceptAnswer fails with "no offer to answer".
  offeredCodecs_.reset();
  return Answer{sdp::write(answer), n};
}

Result<Negotiated> OfferAnswer::acceptAnswer(std::string_view text) {
  if (!offeredCodecs_) return fail("no offer to answer");
  auto parsed = sdp::parse(text);
  if (!parsed) return parsed.error();
  const sdp::Session& answer = *parsed;
  if (answer.media.empty()) return fail("answer has no media");
  // Only the answer's first media line is read.
  const sdp::Media& m = answer.media.front();
  if (m.port == 0) return fail("audio stream refused by the peer");
  auto available = describedCodecs(m);
  // The answer's own order decides among the codecs that were offered. A far end that answers a re-offer
  // with another codec of ours sends that one: the call follows it rather than lose its audio.
  auto audio = firstCommon(available, *offeredCodecs_);
  // The fallback to any local codec applies only within a running call.
  if (!audio && agreed_) audio = firstCommon(available, local_.codecs);
  if (!audio) return fail("no acceptable codec in answer");
  // firstCommon returns our offered entry; this swaps in the answer's own entry, so the peer's
  // payload type is used.
  for (const auto& a : available) {
    if (a.sameFormat(*audio)) {
      audio = a;
      break;
    }
  }
  auto endpoints = remoteEndpoints(answer, m);
  if (!endpoints) return endpoints.error();
  Negotiated n = *endpoints;
  n.audio = *audio;
  // A telephone event is agreed only if this side offered one.
  n.telephoneEvent = commonTelephoneEvent(*offeredCodecs_, available, audio->clockRate);
  if (offeredSavp_) {
    // An answer line counts only if it matches one of our offered lines by both tag and suite; the
    // first answer line that matches wins.
    for (const auto& v : m.all("crypto")) {
      auto c = parseCrypto(v);
      if (!c) continue;
      for (const auto& mine : offeredCrypto_) {
        if (mine.tag == c->tag && mine.suite == c->suite) {
          n.localCrypto = mine;
          n.remoteCrypto = *c;
        }
      }
      if (n.srtp()) break;
    }
    if (!n.srtp()) return fail("no usable crypto in answer");
  }
  n.direction = agree(wish_, declaredDirection(answer, m));
  // As with offers, an unspecified peer address means this side stops sending.
  if (Endpoint::parse(n.remoteAddress, 0)->unspecified()) n.direction = makeDirection(false, receives(n.direction));
  agreed_ = n;
  return n;
}

}  // namespace tesk::media
