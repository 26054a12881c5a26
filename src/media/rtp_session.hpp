#pragma once
// One call's RTP and RTCP: a pair of UDP sockets, SRTP when agreed, the audio reader and writer,
// the telephone-event writer and the RTCP reports every five seconds.
//
// A receive thread takes every packet off the sockets (so the peer is learned and reported on even
// when nobody reads), keeps the negotiated codec's payloads in a short queue for the reader, and
// reads the peer's RTCP. A report thread sends SR/RR on the given clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "media/negotiation.hpp"
#include "media/port_range.hpp"
#include "media/reception_stats.hpp"
#include "media/srtp.hpp"
#include "media/stream.hpp"

namespace tesk::media {

struct RtpOptions {
  Clock* clock = nullptr;  // report timer and DTMF pacing; the system clock when none
  std::chrono::milliseconds reportInterval{5000};
  std::chrono::milliseconds dtmfTone{160};  // length of one key's event
  std::uint8_t dtmfVolume = 10;
  bool symmetric = true;  // send to where the peer's packets come from, once one has arrived
};

class RtpSession final : public Reader,
                         public Writer,
                         public DtmfWriter,
                         public std::enable_shared_from_this<RtpSession> {
 public:
  // Binds the sockets in the process-wide port range and starts the threads.
  static Result<std::shared_ptr<RtpSession>> open(RtpOptions options = {});
  static Result<std::shared_ptr<RtpSession>> open(RtpOptions options, PortRange range);
  ~RtpSession() override;

  std::uint16_t rtpPort() const { return rtpPort_; }

  // Takes on what an offer/answer exchange settled; called again after each new exchange.
  Error apply(const Negotiated& n);

  // Reader: the negotiated codec's payloads only. Writer: one frame per call, dropped (without
  // error) while the agreed direction does not let this side send.
  Codec codec() const override;
  Error write(std::span<const std::uint8_t> frame) override;
  // Fails when no telephone-event format was agreed.
  Error writeDigit(char digit) override;
  bool hasTelephoneEvent() const;

  // The sequence number and timestamp of the last packet the reader handed out (0, 0 before).
  RtpHeaderFields lastReadHeader() const;

  // Sends RTCP BYE, ends the threads, releases the ports and wakes the reader (kEndOfMedia). Idempotent.
  Error close();

  // A snapshot for diagnostics and tests.
  struct Counters {
    std::uint32_t ssrc = 0;
    std::uint64_t packetsSent = 0;
    std::uint64_t packetsReceived = 0;
    std::uint64_t reportsSent = 0;
    std::uint64_t reportsReceived = 0;
    std::optional<ReportBlock> lastRemoteBlock;  // the peer's report on our stream
    std::optional<Endpoint> remoteRtp;
  };
  Counters counters() const;

 private:
  struct Queued {
    std::vector<std::uint8_t> payload;
    RtpHeaderFields header;
  };

  RtpSession(SocketPair sockets, RtpOptions options, int wakeFd);
  Result<std::size_t> doRead(const Context* ctx, std::span<std::uint8_t> buf) override;
  void receiveLoop();
  void reportLoop();
  void onRtp(std::vector<std::uint8_t>& packet, const Endpoint& from);
  void onRtcp(std::vector<std::uint8_t>& packet, const Endpoint& from);
  // Builds, protects and sends one RTP packet; called with mu_ held.
  void sendLocked(std::uint8_t pt, bool marker, std::uint32_t timestamp, std::span<const std::uint8_t> payload);
  void sendReportLocked(bool bye);
  bool canSendLocked() const;

  RtpOptions options_;
  Clock& clock_;
  SocketPair sockets_;
  std::uint16_t rtpPort_;
  int wakeFd_;
  std::string cname_;
  Context stop_;

  mutable std::mutex mu_;
  std::condition_variable readable_;
  bool closed_ = false;
  std::optional<Negotiated> agreed_;
  std::optional<Endpoint> remoteRtp_, remoteRtcp_;
  bool rtpLatched_ = false, rtcpLatched_ = false;
  std::unique_ptr<SrtpContext> outbound_, inbound_;
  std::deque<Queued> queue_;
  ReceptionStats reception_;

  // Sending side, also under mu_.
  const std::uint32_t ssrc_;
  std::uint16_t nextSeq_;
  std::uint32_t nextTimestamp_;
  std::uint32_t lastSentTimestamp_ = 0;
  Clock::time_point lastSentAt_{};
  bool firstPacket_ = true;
  std::uint32_t packetsSent_ = 0, octetsSent_ = 0, packetsAtLastReport_ = 0;
  std::vector<std::uint8_t> sendBuffer_;

  std::uint64_t packetsReceived_ = 0, reportsSent_ = 0, reportsReceived_ = 0;
  std::optional<ReportBlock> lastRemoteBlock_;

  std::mutex dtmfMu_;  // one key at a time, so events never overlap
  std::atomic<std::uint64_t> lastHeader_{0};

  std::jthread receiver_;
  std::jthread reporter_;
};

}  // namespace tesk::media
