#pragma once
// The RTP side of a WebRTC call: audio and telephone events out, audio in, RTCP reports, all protected
// with the SRTP keys the DTLS handshake exported and carried by whatever transport the owner gives
// (ICE here). Until the keys arrive nothing is sent and written frames are dropped; once the media
// fails (ICE, DTLS), readers and writers get that error.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "media/negotiation.hpp"
#include "media/reception_stats.hpp"
#include "media/srtp.hpp"
#include "media/stream.hpp"
#include "media/webrtc/dtls_endpoint.hpp"

namespace tesk::media::webrtc {

struct StreamOptions {
  Clock* clock = nullptr;  // report timer and DTMF pacing; the system clock when none
  std::chrono::milliseconds reportInterval{5000};
  std::chrono::milliseconds dtmfTone{160};
  std::uint8_t dtmfVolume = 10;
};

// What the offer/answer settled for the stream itself.
struct StreamFormat {
  Codec audio;
  std::optional<std::uint8_t> telephoneEvent;
  Direction direction = Direction::SendRecv;
};

class SrtpStream final : public Reader, public Writer, public DtmfWriter {
 public:
  using SendFn = std::function<void(std::span<const std::uint8_t>)>;

  SrtpStream(StreamOptions options, SendFn send);
  ~SrtpStream() override;

  std::uint32_t ssrc() const { return ssrc_; }
  const std::string& cname() const { return cname_; }

  void apply(const StreamFormat& f);
  // Starts protecting and accepting packets.
  Error secure(const SrtpKeys& keys);
  bool secured() const;
  // Ends the media with an error that readers and writers get from now on.
  void fail(const Error& e);
  // A packet from the transport whose first byte says RTP or RTCP (RFC 7983).
  void receive(std::span<const std::uint8_t> packet);
  // The time the first packet was decrypted, for measurements.
  std::optional<Clock::time_point> firstPacketAt() const;

  Codec codec() const override;
  // Every packet of the stream, whatever its payload type; `read` hands out the audio ones only.
  Result<bool> receive(Clock::time_point deadline, std::span<std::uint8_t> buf, ReceivedPacket& packet) override;
  Error write(std::span<const std::uint8_t> frame) override;
  void skip(std::size_t frames) override;
  Error writeDigit(char digit) override;
  bool hasTelephoneEvent() const;
  RtpHeaderFields lastReadHeader() const;

  // Sends RTCP BYE (when secured) and wakes readers (kEndOfMedia). Idempotent.
  Error close();

 private:
  struct Queued {
    std::vector<std::uint8_t> payload;
    ReceivedPacket info;
    Clock::time_point arrived;
  };
  // Waits for the next packet until the deadline (none: no limit) or ctx; with mu_ held through lk.
  Result<std::optional<Queued>> takeLocked(std::unique_lock<std::mutex>& lk, const Context* ctx,
                                           std::optional<Clock::time_point> deadline);
  Result<std::size_t> doRead(const Context* ctx, std::span<std::uint8_t> buf) override;
  Error usableLocked() const;  // closed or failed
  // Build and protect one packet into `out`; false when nothing is to be sent.
  bool buildRtpLocked(std::uint8_t pt, bool marker, std::uint32_t timestamp, std::span<const std::uint8_t> payload,
                      std::vector<std::uint8_t>& out);
  bool buildReportLocked(bool bye, std::vector<std::uint8_t>& out);
  void sendReport(bool bye);
  void onRtp(std::vector<std::uint8_t>& packet);
  void onRtcp(std::vector<std::uint8_t>& packet);
  // Our report when it is due; called by whoever receives the call's media, as it receives.
  void reportIfDue();

  StreamOptions options_;
  Clock& clock_;
  SendFn send_;
  const std::uint32_t ssrc_;
  const std::string cname_;
  Context stop_;

  mutable std::mutex mu_;
  std::condition_variable readable_;
  bool closed_ = false;
  Error failed_;
  std::optional<StreamFormat> format_;
  std::unique_ptr<SrtpContext> outbound_, inbound_;
  std::deque<Queued> queue_;
  ReceptionStats reception_;
  std::optional<Clock::time_point> firstPacketAt_;
  Clock::time_point nextReport_;

  std::uint16_t nextSeq_;
  std::uint32_t nextTimestamp_;
  bool firstPacket_ = true;
  std::uint32_t lastSentTimestamp_ = 0;
  Clock::time_point lastSentAt_{};
  std::uint32_t packetsSent_ = 0, octetsSent_ = 0, packetsAtLastReport_ = 0;

  // Taken before mu_ and held while a packet goes out, so packets leave in the order they were built;
  // the transport is never called with mu_ held, since its receive side calls in under mu_.
  std::mutex sendMu_;
  std::mutex dtmfMu_;  // one key at a time
  std::atomic<std::uint64_t> lastHeader_{0};
  std::atomic<bool> closing_{false};
};

}  // namespace tesk::media::webrtc
