#pragma once
// One call's RTP and RTCP: a pair of UDP sockets, SRTP when agreed, the audio reader and writer,
// the telephone-event writer and the RTCP reports every five seconds.
//
// The session has no thread of its own: whoever carries the call's media (an audio device's period, or
// the call's media thread) asks `receive`, which takes the packets off the sockets, handles the peer's
// RTCP and sends our reports when they are due on the given clock. Packets are taken only from the far
// end's negotiated address, or from a far end behind NAT that the source guard latched onto; the rest
// are counted and logged, at most once in a while. RTCP is taken from, and our reports go to, only the RTCP
// of the source the stream is taken from (the port beside it, its own with rtcp-mux, or the port of its host
// that sends that stream's reports, as a NAT maps RTCP apart from RTP) or the address the far end's SDP gives
// for it: a report names the far end's stream, proof enough to forge it on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/pi_mutex.hpp"
#include "media/negotiation.hpp"
#include "media/port_range.hpp"
#include "media/reception_stats.hpp"
#include "media/source_guard.hpp"
#include "media/srtp.hpp"
#include "media/stream.hpp"

namespace tesk::media {

struct RtpOptions {
  Clock* clock = nullptr;  // report timer, DTMF pacing and the latch's silence; the system clock when none
  std::chrono::milliseconds reportInterval{5000};
  std::chrono::milliseconds dtmfTone{160};  // length of one key's event
  std::uint8_t dtmfVolume = 10;
  bool symmetric = true;  // latch onto a far end behind NAT (SourceGuard) and send where it sends from
  int latchPackets = 5;
  std::chrono::milliseconds latchSilence{1000};
};

class RtpSession final : public Reader, public Writer, public DtmfWriter {
 public:
  // Binds the sockets in the process-wide port range.
  static Result<std::shared_ptr<RtpSession>> open(RtpOptions options = {});
  static Result<std::shared_ptr<RtpSession>> open(RtpOptions options, PortRange range);
  ~RtpSession() override;

  std::uint16_t rtpPort() const { return rtpPort_; }

  // Takes on what an offer/answer exchange settled; called again after each new exchange. One that leaves
  // the far end's address as it was keeps a latched source and where we send.
  Error apply(const Negotiated& n);

  // Reader: `read` hands out the negotiated codec's payloads only, `receive` every packet of the stream.
  // Writer: one frame per call, dropped (without error) while the agreed direction does not let this
  // side send.
  Codec codec() const override;
  Result<bool> receive(Clock::time_point deadline, std::span<std::uint8_t> buf, ReceivedPacket& packet) override;
  Error write(std::span<const std::uint8_t> frame) override;
  void skip(std::size_t frames) override;
  // Fails when no telephone-event format was agreed.
  Error writeDigit(char digit) override;
  bool hasTelephoneEvent() const;

  // The sequence number and timestamp of the last packet handed out (0, 0 before).
  RtpHeaderFields lastReadHeader() const;

  // Sends RTCP BYE, wakes a waiting receiver (kEndOfMedia) and releases the ports. Idempotent.
  Error close();

  // A snapshot for diagnostics and tests.
  struct Counters {
    std::uint32_t ssrc = 0;
    std::uint64_t packetsSent = 0;
    std::uint64_t packetsReceived = 0;
    std::uint64_t packetsRefused = 0;  // from a source that is not the far end, or not authentic
    std::uint64_t reportsSent = 0;
    std::uint64_t reportsReceived = 0;
    std::optional<ReportBlock> lastRemoteBlock;  // the peer's report on our stream
    std::optional<Endpoint> remoteRtp;
  };
  Counters counters() const;

 private:
  RtpSession(SocketPair sockets, RtpOptions options, int wakeFd);
  Result<std::size_t> doRead(const Context* ctx, std::span<std::uint8_t> buf) override;
  // True when the packet was one of the stream's, handed out in buf and packet. age: how long ago it arrived.
  bool onRtp(std::vector<std::uint8_t>& datagram, const Endpoint& from, Clock::duration age,
             std::span<std::uint8_t> buf, ReceivedPacket& packet);
  void onRtcp(std::vector<std::uint8_t>& datagram, const Endpoint& from, Clock::duration age);
  void refusedLocked(const Endpoint& from);
  void reportIfDue();
  // Builds, protects and sends one RTP packet; called with mu_ held.
  void sendLocked(std::uint8_t pt, bool marker, std::uint32_t timestamp, std::span<const std::uint8_t> payload);
  void sendReportLocked(bool bye);
  // Where our reports go: the RTCP of the source the RTP latch takes the stream from.
  std::optional<Endpoint> rtcpPeerLocked() const;
  bool canSendLocked() const;

  RtpOptions options_;
  Clock& clock_;
  SocketPair sockets_;
  std::uint16_t rtpPort_;
  int wakeFd_;
  std::string cname_;
  Context stop_;

  // The call's real-time media thread waits for it; threads of ordinary priority (RTCP, the devices) hold it.
  mutable PiMutex mu_;
  std::condition_variable_any idle_;  // receivers_ dropped to 0
  int receivers_ = 0;             // threads inside receive(), which the sockets must outlive
  bool closed_ = false;
  std::optional<Negotiated> agreed_;
  std::optional<Endpoint> remoteRtp_;  // where our RTP goes
  std::optional<Endpoint> signalledRtp_, signalledRtcp_;  // what the far end's SDP says
  // Where the far end's RTCP came from (its RTP port with rtcp-mux, another port behind NAT), for the RTP
  // source it goes with.
  struct LearntRtcp {
    Endpoint rtp, rtcp;
  };
  std::optional<LearntRtcp> rtcpLearnt_;
  SourceGuard guard_;
  std::unique_ptr<SrtpContext> outbound_, inbound_;
  ReceptionStats reception_;
  Clock::time_point nextReport_;
  std::uint64_t refused_ = 0, refusedLogged_ = 0;
  std::optional<Clock::time_point> refusedLogAt_;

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
  std::atomic<bool> rtcpReadable_{true};  // the RTCP socket may hold datagrams (saves a call per packet)
};

}  // namespace tesk::media
