/*
 * Runs one call's WebRTC media with three parts: the offer/answer state, guarded by sdpMu_; an ICE
 * agent and a DTLS endpoint that run on the MainLoop thread; and an SrtpStream that carries the
 * audio. createOffer, answerOffer and acceptAnswer gather candidates through localTransport, and
 * apply() then passes each agreement to the stream. Only on the first completed exchange does
 * apply() also set the peer's ICE parameters, create the DTLS endpoint and start the connect
 * timer. Incoming datagrams are sorted by their first byte: DTLS goes to the endpoint, or to a
 * buffer until ICE connects, and RTP/RTCP goes to the stream. DTLS keys secure the stream and wake
 * waitConnected, and every failure path goes through failMedia.
 */
#include "media/webrtc/session.hpp"

#include "base/log.hpp"

namespace tesk::media::webrtc {
namespace {

// At most this many early DTLS datagrams are kept; when a ninth arrives, the oldest one is
// dropped.
constexpr std::size_t kEarlyDtlsLimit = 8;

// RFC 7983: the first byte tells DTLS (20-63) from RTP and RTCP (128-191); STUN stays inside ICE.
bool isDtls(std::uint8_t b) { return b >= 20 && b <= 63; }
bool isRtp(std::uint8_t b) { return b >= 128 && b <= 191; }

}  // namespace

// Fails before building the session when the local certificate or SRTP cannot be set up; an error
// from start() is returned in place of the session.
Result<std::unique_ptr<WebRtcSession>> WebRtcSession::open(WebRtcOptions options) {
  auto cert = Certificate::local();
  if (!cert) return cert.error();
  if (auto e = initSrtp()) return e;
  std::unique_ptr<WebRtcSession> s(new WebRtcSession(std::move(options)));
  s->certificate_ = *cert;
  if (auto e = s->start()) return e;
  return s;
}

WebRtcSession::WebRtcSession(WebRtcOptions options)
    : options_(std::move(options)), closing_(Context::background().withCancel()), sdp_(options_.codecs) {}

WebRtcSession::~WebRtcSession() { close(); }

Error WebRtcSession::start() {
  loop_ = std::make_unique<MainLoop>();
  // The send callback reads ice_ only when a packet is sent, so it can be created before the agent
  // below exists.
  stream_ = std::make_shared<SrtpStream>(options_.stream, [this](std::span<const std::uint8_t> p) { ice_->send(p); });
  IceOptions ice;
  ice.stunServers = stunServers(options_.iceUrls);
  if (options_.portRange) {
    ice.minPort = options_.portRange->min;
    ice.maxPort = options_.portRange->max;
  }
  ice.localAddresses = options_.localAddresses;
  // The agent's packet and state callbacks run on the loop thread, which is why onPacket and
  // onIceState use loop-only members without a lock.
  auto agent = IceAgent::create(
      *loop_, std::move(ice), [this](std::span<const std::uint8_t> p) { onPacket(p); },
      [this](IceState s) { onIceState(s); });
  if (!agent) return agent.error();
  ice_ = std::move(*agent);
  return {};
}

// Waits for candidates until ctx ends, then bundles them with the certificate fingerprint and the
// stream's SSRC and CNAME.
Result<LocalTransport> WebRtcSession::localTransport(const Context& ctx) {
  auto ice = ice_->gather(ctx);
  if (!ice) return ice.error();
  return LocalTransport{*ice, certificate_->fingerprint(), stream_->ssrc(), stream_->cname()};
}

Result<std::string> WebRtcSession::createOffer(Direction wish) {
  std::lock_guard lk(sdpMu_);
  if (closed()) return Error(kEndOfMedia);
  // The side that offers before any agreement takes the ICE controlling role; re-offers keep the
  // role chosen at the first exchange.
  if (!sdp_.agreed()) ice_->setControlling(true);
  // closing_ bounds the wait so that close() can cut it short while sdpMu_ is held.
  auto local = localTransport(closing_.withTimeout(options_.gatherTimeout));
  if (!local) return local.error();
  return sdp_.createOffer(wish, *local);
}

void WebRtcSession::cancelOffer() {
  std::lock_guard lk(sdpMu_);
  sdp_.cancelOffer();
}

Error WebRtcSession::acceptAnswer(std::string_view sdp) {
  std::lock_guard lk(sdpMu_);
  if (closed()) return Error(kEndOfMedia);
  auto a = sdp_.acceptAnswer(sdp);
  if (!a) return a.error();
  return apply(*a);
}

Result<std::string> WebRtcSession::answerOffer(std::string_view sdp) {
  std::lock_guard lk(sdpMu_);
  if (closed()) return Error(kEndOfMedia);
  // Read before answerOffer runs, because a successful answer sets an agreement.
  bool first = !sdp_.agreed();
  auto answer = sdp_.answerOffer(sdp, [&]() -> Result<LocalTransport> {
    // The answerer becomes ICE controlled only on the first exchange, and only after the offer has
    // proved acceptable, so a refused offer leaves the role as it was.
    if (first) ice_->setControlling(false);
    return localTransport(closing_.withTimeout(options_.gatherTimeout));
  });
  if (!answer) return answer.error();
  if (auto e = apply(answer->media)) return e;
  return answer->sdp;
}

bool WebRtcSession::negotiated() const {
  std::lock_guard lk(sdpMu_);
  return sdp_.agreed().has_value();
}

std::optional<Agreement> WebRtcSession::agreed() const {
  std::lock_guard lk(sdpMu_);
  return sdp_.agreed();
}

bool WebRtcSession::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// The stream takes every new format, including re-offers that change the direction for hold. The
// transport setup runs on the loop thread, and e, captured by reference, carries its outcome back.
Error WebRtcSession::apply(const Agreement& a) {
  stream_->apply({a.audio, a.telephoneEvent, a.direction});
  Error e;
  loop_->run([&] {
    if (dtls_) return;  // the call runs: ICE and DTLS stay as they are
    if ((e = ice_->setRemote(a.remoteIce))) return;
    auto dtls = DtlsEndpoint::create(
        *loop_, certificate_, a.role, a.remoteFingerprints, [this](std::span<const std::uint8_t> p) { ice_->send(p); },
        [this](Result<SrtpKeys> keys) { onDtlsDone(std::move(keys)); });
    if (!dtls) {
      e = dtls.error();
      return;
    }
    dtls_ = std::move(*dtls);
    {
      std::lock_guard lk(mu_);
      // connectTimeout counts from this moment.
      timeline_.remoteDescription = clock().now();
    }
    // Fails the media unless onDtlsDone cancels the timer first; clearing connectTimer_ drops the
    // handle of the timer that has just fired.
    connectTimer_ = loop_->after(options_.connectTimeout, [this] {
      connectTimer_ = {};
      failMedia(Error("the media did not connect in time (ICE and DTLS)"));
    });
    // Does nothing until ICE is connected; in that case onIceState starts DTLS later.
    startDtls();
  });
  return e;
}

void WebRtcSession::onPacket(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return;
  // Until a DTLS endpoint exists and ICE has a pair, the peer's first flight is buffered instead.
  if (isDtls(packet[0])) {
    if (dtls_ && iceConnected_) {
      dtls_->receive(packet);
    } else {
      // Answering now would be lost: ICE sends nothing before it has a pair.
      if (earlyDtls_.size() == kEarlyDtlsLimit) earlyDtls_.pop_front();
      earlyDtls_.emplace_back(packet.begin(), packet.end());
    }
  } else if (isRtp(packet[0])) {
    // The stream tells RTP from RTCP; STUN and any other first byte are ignored here.
    stream_->receive(packet);
  }
}

void WebRtcSession::onIceState(IceState s) {
  // Only the first Connected report starts DTLS; later ones are ignored.
  if (s == IceState::Connected && !iceConnected_) {
    iceConnected_ = true;
    startDtls();
  } else if (s == IceState::Failed) {
    failMedia(Error("ICE failed: no connectivity with the peer"));
  }
}

void WebRtcSession::startDtls() {
  if (!dtls_ || !iceConnected_) return;
  dtls_->start();
  // Replays the buffered datagrams in the order they arrived.
  while (!earlyDtls_.empty() && dtls_) {
    auto datagram = std::move(earlyDtls_.front());
    earlyDtls_.pop_front();
    dtls_->receive(datagram);
  }
}

// Keys that failed, or that the stream rejects, end the media; otherwise the timer stops,
// connected is stamped and waiters wake.
void WebRtcSession::onDtlsDone(Result<SrtpKeys> keys) {
  if (!keys) {
    failMedia(keys.error());
    return;
  }
  if (auto e = stream_->secure(*keys)) {
    failMedia(e);
    return;
  }
  connectTimer_.cancel();
  {
    std::lock_guard lk(mu_);
    timeline_.connected = clock().now();
  }
  changed_.notify_all();
}

// The stream is failed on every call, but only the first error is stored and logged, and none is
// stored after close.
void WebRtcSession::failMedia(const Error& e) {
  connectTimer_.cancel();
  stream_->fail(e);
  {
    std::lock_guard lk(mu_);
    if (failed_ || closed_) return;
    failed_ = e;
  }
  log::warn("webrtc: media failed", "err", e);
  changed_.notify_all();
}

Error WebRtcSession::waitConnected(const Context& ctx) {
  // Takes mu_ before notifying, so the wake cannot fall between the predicate check and the sleep.
  Context::Subscription wake = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    changed_.notify_all();
  });
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return closed_ || failed_ || timeline_.connected || ctx.done(); });
  // Closed outranks failed, and failed outranks connected: media that connected and later failed
  // reports the failure.
  if (closed_) return Error(kEndOfMedia);
  if (failed_) return failed_;
  if (timeline_.connected) return {};
  return ctx.err();
}

Timeline WebRtcSession::timeline() const {
  std::lock_guard lk(mu_);
  Timeline t = timeline_;
  // firstPacket comes from the stream, which stamps it when the first RTP packet is decrypted.
  t.firstPacket = stream_->firstPacketAt();
  return t;
}

Error WebRtcSession::requireNegotiated() const {
  if (!negotiated()) return Error("media not negotiated");
  return {};
}

Result<std::shared_ptr<Reader>> WebRtcSession::audioReader() const {
  if (auto e = requireNegotiated()) return e;
  // The reader, writer and DTMF writer are all the same stream object.
  return std::shared_ptr<Reader>(stream_);
}

Result<std::shared_ptr<Writer>> WebRtcSession::audioWriter() const {
  if (auto e = requireNegotiated()) return e;
  return std::shared_ptr<Writer>(stream_);
}

Result<std::shared_ptr<DtmfWriter>> WebRtcSession::telephoneEventWriter() const {
  if (auto e = requireNegotiated()) return e;
  if (!stream_->hasTelephoneEvent()) return Error("no telephone-event agreed with the peer");
  return std::shared_ptr<DtmfWriter>(stream_);
}

// Setting closed_ first makes a second close return at once and wakes waiters. Cancelling closing_
// ends any candidate wait that holds sdpMu_, so the lock below is not held up for the full
// gathering time.
Error WebRtcSession::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  changed_.notify_all();
  closing_.cancel();
  // An offer or answer being written finishes first: it uses the agent.
  std::lock_guard sdp(sdpMu_);
  // The stream sends its RTCP BYE through ice_, so it closes while the agent still exists.
  stream_->close();
  // dtls_ is only touched on the loop thread; cancelling the timer keeps it from failing media
  // that is already closed.
  loop_->run([this] {
    connectTimer_.cancel();
    if (dtls_) dtls_->close();
    dtls_.reset();
  });
  ice_.reset();
  loop_->stop();
  return {};
}

}  // namespace tesk::media::webrtc
