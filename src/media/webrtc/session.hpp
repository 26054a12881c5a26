#pragma once
// The media of one WebRTC call as a SIP dialog layer uses it: SDP offers and answers in, ICE with
// DTLS-SRTP and the call's audio out, with the same faces as plain RTP media (media::MediaSession).
//
//   auto m = WebRtcSession::open({.codecs = codecs, .iceUrls = {"stun:stun.example.net"}});
//   outgoing: body = m->createOffer(); ... m->acceptAnswer(answerBody);   // we control ICE, DTLS actpass
//   incoming: auto answer = m->answerOffer(offerBody);  // an error means 488 Not Acceptable Here
//   then:     m->audioReader(), m->audioWriter(), m->telephoneEventWriter(), m->close()
//
// Candidates are gathered before an offer or answer is written, which may take up to the gathering
// time. ICE and DTLS then connect in the background: writes before that are dropped, reads wait, and
// waitConnected() tells when the media is up or why it failed. A failure (no ICE connectivity, a
// DTLS handshake that fails, a peer certificate that does not match its fingerprint, no connection in
// time) ends the media: readers and writers return the error from then on.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "media/port_range.hpp"
#include "media/webrtc/ice_agent.hpp"
#include "media/webrtc/main_loop.hpp"
#include "media/webrtc/offer_answer.hpp"
#include "media/webrtc/srtp_stream.hpp"

namespace tesk::media::webrtc {

struct WebRtcOptions {
  std::vector<Codec> codecs = defaultCodecs();  // order of preference; telephone-event enables RFC 4733
  std::vector<std::string> iceUrls;             // "stun:host[:port]"; other URLs are skipped
  std::optional<PortRange> portRange;           // of the ICE host candidates; any port when unset
  std::vector<std::string> localAddresses;      // numeric; every interface but loopback when empty
  std::chrono::milliseconds gatherTimeout{3000};
  std::chrono::milliseconds connectTimeout{20000};  // from the remote description to SRTP keys
  StreamOptions stream;
};

// Points in a call's setup, for measurements and diagnostics.
struct Timeline {
  std::optional<Clock::time_point> remoteDescription;  // the answer was taken or given
  std::optional<Clock::time_point> connected;          // SRTP keys in place
  std::optional<Clock::time_point> firstPacket;        // first audio packet decrypted
};

class WebRtcSession {
 public:
  static Result<std::unique_ptr<WebRtcSession>> open(WebRtcOptions options);
  ~WebRtcSession();
  WebRtcSession(const WebRtcSession&) = delete;
  WebRtcSession& operator=(const WebRtcSession&) = delete;

  // Offers (and re-offers) with this side's wish: sendrecv, or sendonly to hold.
  Result<std::string> createOffer(Direction wish = Direction::SendRecv);
  Error acceptAnswer(std::string_view sdp);
  void cancelOffer();
  Result<std::string> answerOffer(std::string_view sdp);

  bool negotiated() const;
  std::optional<Agreement> agreed() const;

  // Waits until the media is up (none), has failed or closed (the error), or ctx ends (its error).
  Error waitConnected(const Context& ctx);
  Timeline timeline() const;

  // Fail until an offer/answer exchange has completed.
  Result<std::shared_ptr<Reader>> audioReader() const;
  Result<std::shared_ptr<Writer>> audioWriter() const;
  // Also fails when no telephone-event format was agreed (DTMF then goes another way).
  Result<std::shared_ptr<DtmfWriter>> telephoneEventWriter() const;
  // The RTP header of the last packet the audio reader handed out.
  RtpHeaderFields lastReadHeader() const { return stream_->lastReadHeader(); }

  // Ends the media: RTCP BYE and DTLS close_notify go out, readers wake with kEndOfMedia. Idempotent.
  Error close();

 private:
  explicit WebRtcSession(WebRtcOptions options);
  Error start();
  Result<LocalTransport> localTransport(const Context& ctx);
  Error apply(const Agreement& a);  // after every completed exchange
  void onPacket(std::span<const std::uint8_t> packet);  // loop thread
  void onIceState(IceState s);                          // loop thread
  void startDtls();                                     // loop thread, once ICE and DTLS are both there
  void onDtlsDone(Result<SrtpKeys> keys);               // loop thread
  void failMedia(const Error& e);                       // loop thread
  Error requireNegotiated() const;
  bool closed() const;
  Clock& clock() const { return options_.stream.clock ? *options_.stream.clock : systemClock(); }

  WebRtcOptions options_;
  std::shared_ptr<const Certificate> certificate_;
  std::unique_ptr<MainLoop> loop_;
  std::shared_ptr<SrtpStream> stream_;
  std::unique_ptr<IceAgent> ice_;
  Context closing_;  // ends when close() begins, cutting short a wait for candidates

  // The offer/answer, held while candidates are gathered; never taken on the loop thread.
  mutable std::mutex sdpMu_;
  OfferAnswer sdp_;

  mutable std::mutex mu_;  // the connection state; taken after sdpMu_
  std::condition_variable changed_;
  bool closed_ = false;
  Error failed_;
  Timeline timeline_;

  // Loop thread only.
  std::unique_ptr<DtlsEndpoint> dtls_;
  std::deque<std::vector<std::uint8_t>> earlyDtls_;  // the peer's first flight, when it beats its answer or ICE
  bool iceConnected_ = false;
  MainLoop::Timer connectTimer_;
};

}  // namespace tesk::media::webrtc
