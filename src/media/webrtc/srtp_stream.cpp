/*
 * Carries one call's audio as SRTP through a send function. Writes and DTMF digits become
 * protected RTP packets; received packets are unprotected into a bounded queue that readers drain;
 * RTCP reports go out every reportInterval. mu_ guards the format, keys, queue and counters.
 * sendMu_ is held from numbering a packet until send_ returns, so packets leave in sequence order,
 * and dtmfMu_ plays one digit at a time. Nothing is sent or accepted until apply() sets a format
 * and secure() installs keys, and fail() or close() make readers and writers return the error or
 * kEndOfMedia.
 */
#include "media/webrtc/srtp_stream.hpp"

#include <algorithm>

#include "media/random.hpp"
#include "media/rtcp.hpp"
#include "media/rtp_packet.hpp"
#include "media/telephone_event.hpp"

namespace tesk::media::webrtc {
namespace {

// When the queue is full, the oldest packet is dropped, so a reader more than 50 packets behind
// loses the oldest audio first.
constexpr std::size_t kQueueLimit = 50;  // one second of 20 ms packets
// RTCP packet types 192-223 sit where a multiplexed RTP packet's marker and payload type are (RFC 5761).
bool isRtcp(std::span<const std::uint8_t> p) { return p.size() >= 2 && p[1] >= 192 && p[1] <= 223; }

}  // namespace

// SSRC, CNAME, the first sequence number and the first timestamp are all random; the sequence
// number is the low 16 bits of a random 32-bit value.
SrtpStream::SrtpStream(StreamOptions options, SendFn send)
    : options_(options),
      clock_(options.clock ? *options.clock : systemClock()),
      send_(std::move(send)),
      ssrc_(randomU32()),
      cname_(randomCname()),
      stop_(Context::background().withCancel()),
      nextSeq_(static_cast<std::uint16_t>(randomU32())),
      nextTimestamp_(randomU32()) {
  // The first report is due one interval after construction.
  nextReport_ = clock_.now() + options_.reportInterval;
}

SrtpStream::~SrtpStream() { close(); }

void SrtpStream::apply(const StreamFormat& f) {
  std::lock_guard lk(mu_);
  // A new payload type drops queued packets of the old one, which readers would skip anyway;
  // re-offers with the same payload type keep the queue.
  if (format_ && format_->audio.payloadType != f.audio.payloadType) queue_.clear();
  format_ = f;
  reception_.setClockRate(f.audio.clockRate);
}

// Both contexts are built before either is installed, so a failure leaves the stream unsecured
// rather than half secured; keys.local protects outgoing packets and keys.remote unprotects
// incoming ones.
Error SrtpStream::secure(const SrtpKeys& keys) {
  auto out = SrtpContext::create(SrtpContext::Role::Outbound, CryptoSuite::AesCm128HmacSha1_80, keys.local);
  if (!out) return out.error();
  auto in = SrtpContext::create(SrtpContext::Role::Inbound, CryptoSuite::AesCm128HmacSha1_80, keys.remote);
  if (!in) return in.error();
  std::lock_guard lk(mu_);
  outbound_ = std::move(*out);
  inbound_ = std::move(*in);
  return {};
}

bool SrtpStream::secured() const {
  std::lock_guard lk(mu_);
  return outbound_ != nullptr;
}

// Only the first error is kept, and none after close; readers wake to see it.
void SrtpStream::fail(const Error& e) {
  {
    std::lock_guard lk(mu_);
    if (failed_ || closed_) return;
    failed_ = e;
  }
  readable_.notify_all();
}

std::optional<Clock::time_point> SrtpStream::firstPacketAt() const {
  std::lock_guard lk(mu_);
  return firstPacketAt_;
}

Codec SrtpStream::codec() const {
  std::lock_guard lk(mu_);
  return format_ ? format_->audio : Codec{};
}

bool SrtpStream::hasTelephoneEvent() const {
  std::lock_guard lk(mu_);
  return format_ && format_->telephoneEvent;
}

RtpHeaderFields SrtpStream::lastReadHeader() const {
  // Sequence sits in the upper 32 bits and timestamp in the lower 32 of a single atomic, so the
  // pair is read together without mu_; for example, sequence 7 and timestamp 160 are stored as
  // 7<<32 | 160.
  auto v = lastHeader_.load(std::memory_order_relaxed);
  return {static_cast<std::uint16_t>(v >> 32), static_cast<std::uint32_t>(v)};
}

Error SrtpStream::usableLocked() const {
  if (closed_) return Error(kEndOfMedia);
  return failed_;
}

bool SrtpStream::buildRtpLocked(std::uint8_t pt, bool marker, std::uint32_t timestamp,
                                std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  // Sends nothing before keys arrive or while the direction does not send, as on hold; the caller
  // has already checked format_. The sequence number is used up before protection, so a protect
  // failure leaves a gap.
  if (!outbound_ || !sends(format_->direction)) return false;
  writeRtp({marker, pt, nextSeq_++, timestamp, ssrc_}, payload, out);
  if (outbound_->protectRtp(out)) return false;
  ++packetsSent_;
  octetsSent_ += static_cast<std::uint32_t>(payload.size());
  // Sender reports extrapolate their RTP timestamp from this pair.
  lastSentTimestamp_ = timestamp;
  lastSentAt_ = clock_.now();
  return true;
}

Error SrtpStream::write(std::span<const std::uint8_t> frame) {
  // Held until send_ returns, so concurrent writers cannot reorder packets on the wire; send_
  // itself runs outside mu_.
  std::lock_guard order(sendMu_);
  std::vector<std::uint8_t> packet;
  {
    std::lock_guard lk(mu_);
    if (auto e = usableLocked()) return e;
    if (!format_) return Error("media not negotiated");
    // The timestamp advances even when nothing goes out (no keys yet, or on hold), so the media
    // clock keeps running; for example, a samplesPerFrame of 160 adds 160 per frame.
    std::uint32_t ts = nextTimestamp_;
    nextTimestamp_ += format_->audio.samplesPerFrame();
    // The marker goes on the first packet actually built; firstPacket_ stays set until one is.
    if (!buildRtpLocked(format_->audio.payloadType, firstPacket_, ts, frame, packet)) return {};
    firstPacket_ = false;
  }
  send_(packet);
  return {};
}

void SrtpStream::skip(std::size_t frames) {
  std::lock_guard lk(mu_);
  // Moves the timestamp as if the frames had been sent, so timestamps after a pause match the time
  // that passed.
  if (format_) nextTimestamp_ += static_cast<std::uint32_t>(frames * format_->audio.samplesPerFrame());
}

Error SrtpStream::writeDigit(char digit) {
  auto event = dtmfEvent(digit);
  if (!event) return Error(std::string("not a DTMF key: ") + digit);
  // dtmfMu_ plays digits one after another, while mu_ is held only briefly, so audio writes go on
  // between event packets.
  std::lock_guard one(dtmfMu_);
  std::uint8_t pt = 0;
  std::uint32_t ts = 0, rate = 0;
  {
    std::lock_guard lk(mu_);
    if (auto e = usableLocked()) return e;
    if (!format_ || !format_->telephoneEvent) return Error("no telephone-event agreed with the peer");
    pt = *format_->telephoneEvent;
    ts = nextTimestamp_;
    rate = format_->audio.clockRate;
  }
  constexpr auto kStep = std::chrono::milliseconds(20);
  // Converts a duration into clock-rate units, capped at 16 bits; for example, 20 ms at 8000 Hz is
  // 160 and 100 ms is 800.
  auto units = [rate](std::chrono::milliseconds d) {
    return static_cast<std::uint16_t>(
        std::min<std::uint64_t>(rate * static_cast<std::uint64_t>(d.count()) / 1000, 0xFFFF));
  };
  std::uint16_t tone = units(options_.dtmfTone);
  // Every packet of the event carries the same timestamp ts; only the marker, end flag and
  // duration differ between them.
  auto packets = telephoneEventPackets(tone, units(kStep));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Packets go out 20 ms apart; close() cancels stop_, which cuts the sleep short and ends the
    // digit with kEndOfMedia.
    if (i > 0 && !clock_.sleep(stop_, kStep)) return Error(kEndOfMedia);
    std::lock_guard order(sendMu_);
    std::vector<std::uint8_t> packet;
    {
      std::lock_guard lk(mu_);
      if (auto e = usableLocked()) return e;
      const auto& p = packets[i];
      auto payload = telephoneEventPayload(*event, p.end, options_.dtmfVolume, p.duration);
      // A packet that cannot be sent (no keys, or on hold) is skipped, but the pacing still
      // applies.
      if (!buildRtpLocked(pt, p.marker, ts, payload, packet)) continue;
    }
    send_(packet);
  }
  // The next event must not share this one's timestamp, even with no audio sent in between.
  std::lock_guard lk(mu_);
  std::uint32_t end = ts + tone;
  // The signed difference copes with wraparound: nextTimestamp_ moves up to the event's end only
  // when it lies behind it; for example, end 1000 with next 900 gives 1000, while next 1200 stays
  // 1200.
  if (static_cast<std::int32_t>(nextTimestamp_ - end) < 0) nextTimestamp_ = end;
  return {};
}

Result<std::optional<SrtpStream::Queued>> SrtpStream::takeLocked(std::unique_lock<std::mutex>& lk,
                                                                 const Context* ctx,
                                                                 std::optional<Clock::time_point> deadline) {
  // Stops waiting for a packet, an error, the end of ctx or the deadline; an error outranks queued
  // packets, and an empty result means the deadline passed.
  auto ready = [&] { return closed_ || failed_ || !queue_.empty() || (ctx && ctx->done()); };
  if (deadline) {
    readable_.wait_until(lk, *deadline, ready);
  } else {
    readable_.wait(lk, ready);
  }
  if (auto e = usableLocked()) return e;
  if (queue_.empty()) {
    if (ctx && ctx->done()) return ctx->err();
    return std::optional<Queued>();
  }
  Queued q = std::move(queue_.front());
  queue_.pop_front();
  // Records the handed-out packet's header for lastReadHeader.
  lastHeader_.store(static_cast<std::uint64_t>(q.info.header.sequence) << 32 | q.info.header.timestamp,
                    std::memory_order_relaxed);
  return std::optional<Queued>(std::move(q));
}

Result<std::size_t> SrtpStream::doRead(const Context* ctx, std::span<std::uint8_t> buf) {
  Context::Subscription wake;
  if (ctx) {
    wake = ctx->onDone([this] {
      std::lock_guard lk(mu_);
      readable_.notify_all();
    });
  }
  std::unique_lock lk(mu_);
  for (;;) {
    auto q = takeLocked(lk, ctx, std::nullopt);
    if (!q) return q.error();
    // Packets of another payload type, such as telephone events, are discarded and the wait goes
    // on; a payload longer than buf is cut to fit.
    if (!*q || !format_ || (*q)->info.payloadType != format_->audio.payloadType) continue;
    std::size_t n = std::min(buf.size(), (*q)->payload.size());
    std::copy_n((*q)->payload.begin(), n, buf.begin());
    return n;
  }
}

Result<bool> SrtpStream::receive(Clock::time_point deadline, std::span<std::uint8_t> buf, ReceivedPacket& packet) {
  // A periodic receive call is what sends the regular RTCP reports.
  reportIfDue();
  std::unique_lock lk(mu_);
  auto q = takeLocked(lk, nullptr, deadline);
  if (!q) return q.error();
  if (!*q) return false;
  packet = (*q)->info;
  // age is how long the packet waited in the queue.
  packet.age = clock_.now() - (*q)->arrived;
  packet.size = std::min(buf.size(), (*q)->payload.size());
  std::copy_n((*q)->payload.begin(), packet.size, buf.begin());
  return true;
}

void SrtpStream::receive(std::span<const std::uint8_t> packet) {
  // Drops packets shorter than 8 bytes or not RTP version 2, then works on a copy because
  // unprotecting rewrites the packet in place.
  if (packet.size() < 8 || (packet[0] >> 6) != 2) return;
  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  if (isRtcp(copy)) {
    onRtcp(copy);
  } else {
    onRtp(copy);
  }
}

void SrtpStream::onRtp(std::vector<std::uint8_t>& packet) {
  std::lock_guard lk(mu_);
  // Packets that arrive before a format or keys, after failure or close, or that fail
  // authentication are dropped.
  if (usableLocked() || !format_ || !inbound_) return;
  if (inbound_->unprotectRtp(packet)) return;
  auto rtp = parseRtp(packet);
  if (!rtp) return;
  auto now = clock_.now();
  if (!firstPacketAt_) firstPacketAt_ = now;
  const auto& h = rtp->header;
  reception_.onPacket(h.ssrc, h.sequence, h.timestamp, now);
  if (queue_.size() >= kQueueLimit) queue_.pop_front();
  queue_.push_back({std::vector<std::uint8_t>(rtp->payload.begin(), rtp->payload.end()),
                    {{h.sequence, h.timestamp}, h.ssrc, h.payloadType, 0, {}},
                    now});
  readable_.notify_one();
}

void SrtpStream::onRtcp(std::vector<std::uint8_t>& packet) {
  std::lock_guard lk(mu_);
  if (usableLocked() || !format_ || !inbound_) return;
  if (inbound_->unprotectRtcp(packet)) return;
  auto content = parseRtcp(packet);
  if (!content) return;
  for (const auto& r : content->reports) {
    // Only sender reports are passed to the reception state, which builds the next report block.
    if (r.sender) reception_.onSenderReport(r.sender->ntpTime, clock_.now());
  }
}

bool SrtpStream::buildReportLocked(bool bye, std::vector<std::uint8_t>& out) {
  if (!format_ || !outbound_ || failed_) return false;
  RtcpReport r;
  r.ssrc = ssrc_;
  auto now = clock_.now();
  // Sender info is included only when packets went out since the last report; its timestamp adds
  // the time since the last send, so 0.5 s at 8000 Hz adds 4000.
  if (packetsSent_ != packetsAtLastReport_) {
    auto elapsed = std::chrono::duration<double>(now - lastSentAt_).count();
    auto advance = static_cast<std::uint32_t>(std::max(0.0, elapsed) * format_->audio.clockRate);
    r.sender = SenderInfo{ntpNow(), lastSentTimestamp_ + advance, packetsSent_, octetsSent_};
  }
  if (auto b = reception_.nextBlock(now)) r.blocks.push_back(*b);
  out = buildRtcp(r, cname_, bye);
  if (outbound_->protectRtcp(out)) return false;
  // Packets are counted as reported only once protection has succeeded.
  packetsAtLastReport_ = packetsSent_;
  return true;
}

void SrtpStream::sendReport(bool bye) {
  std::lock_guard order(sendMu_);
  std::vector<std::uint8_t> packet;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !buildReportLocked(bye, packet)) return;
  }
  send_(packet);
}

void SrtpStream::reportIfDue() {
  auto now = clock_.now();
  {
    std::lock_guard lk(mu_);
    // Reports keep a fixed schedule; after a missed interval the schedule restarts from now
    // instead of sending a burst.
    if (now < nextReport_) return;
    nextReport_ += options_.reportInterval;
    if (nextReport_ <= now) nextReport_ = now + options_.reportInterval;
  }
  sendReport(false);
}

Error SrtpStream::close() {
  // exchange makes close run once; the BYE goes out before closed_ is set, because sendReport
  // refuses to send once the stream is closed.
  if (closing_.exchange(true)) return {};
  sendReport(true);
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  readable_.notify_all();
  // Cancelling stop_ ends any DTMF pause in progress.
  stop_.cancel();
  // Keys and the queue are released last, after readers have been woken.
  std::lock_guard lk(mu_);
  outbound_.reset();
  inbound_.reset();
  queue_.clear();
  return {};
}

}  // namespace tesk::media::webrtc
