#include "media/rtp_session.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "media/random.hpp"
#include "media/rtcp.hpp"
#include "media/rtp_packet.hpp"
#include "media/telephone_event.hpp"

namespace tesk::media {
namespace {

constexpr std::size_t kMaxDatagram = 8192;
constexpr std::size_t kQueueLimit = 50;  // one second of 20 ms packets
Result<std::unique_ptr<SrtpContext>> keep(std::unique_ptr<SrtpContext>& current, SrtpContext::Role role,
                                          const CryptoAttribute& c) {
  if (current && current->suite() == c.suite && current->usesKey(c.key)) return std::move(current);
  return SrtpContext::create(role, c.suite, c.key);
}

}  // namespace

Result<std::shared_ptr<RtpSession>> RtpSession::open(RtpOptions options) { return open(options, portRange()); }

Result<std::shared_ptr<RtpSession>> RtpSession::open(RtpOptions options, PortRange range) {
  auto sockets = bindSocketPair(range);
  if (!sockets) return sockets.error();
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  return std::shared_ptr<RtpSession>(new RtpSession(std::move(*sockets), options, wake));
}

RtpSession::RtpSession(SocketPair sockets, RtpOptions options, int wakeFd)
    : options_(options),
      clock_(options.clock ? *options.clock : systemClock()),
      sockets_(std::move(sockets)),
      rtpPort_(sockets_.rtp.localPort()),
      wakeFd_(wakeFd),
      cname_(randomCname()),
      stop_(Context::background().withCancel()),
      ssrc_(randomU32()),
      nextSeq_(static_cast<std::uint16_t>(randomU32())),
      nextTimestamp_(randomU32()) {
  sendBuffer_.reserve(kMaxDatagram);
  receiver_ = std::jthread([this] { receiveLoop(); });
  reporter_ = std::jthread([this] { reportLoop(); });
}

RtpSession::~RtpSession() { close(); }

Error RtpSession::apply(const Negotiated& n) {
  auto rtp = Endpoint::parse(n.remoteAddress, n.remoteRtpPort);
  if (!rtp) return fail("bad remote media address " + n.remoteAddress);
  std::optional<Endpoint> rtcp;
  if (n.remoteRtcpPort != 0) {
    rtcp = Endpoint::parse(n.remoteRtcpAddress.empty() ? n.remoteAddress : n.remoteRtcpAddress, n.remoteRtcpPort);
  }
  std::lock_guard lk(mu_);
  if (closed_) return fail(kEndOfMedia);
  if (n.srtp()) {
    auto out = keep(outbound_, SrtpContext::Role::Outbound, *n.localCrypto);
    if (!out) return out.error();
    auto in = keep(inbound_, SrtpContext::Role::Inbound, *n.remoteCrypto);
    if (!in) return in.error();
    outbound_ = std::move(*out);
    inbound_ = std::move(*in);
  } else {
    outbound_.reset();
    inbound_.reset();
  }
  // A new address from the peer's SDP wins over the one learned from its packets.
  bool moved = !agreed_ || !(Endpoint::parse(agreed_->remoteAddress, agreed_->remoteRtpPort) == *rtp);
  if (moved || !remoteRtp_) {
    remoteRtp_ = *rtp;
    remoteRtcp_ = rtcp;
    rtpLatched_ = rtcpLatched_ = false;
  }
  if (agreed_ && agreed_->audio.payloadType != n.audio.payloadType) queue_.clear();
  agreed_ = n;
  reception_.setClockRate(n.audio.clockRate);
  return {};
}

Codec RtpSession::codec() const {
  std::lock_guard lk(mu_);
  return agreed_ ? agreed_->audio : Codec{};
}

bool RtpSession::hasTelephoneEvent() const {
  std::lock_guard lk(mu_);
  return agreed_ && agreed_->telephoneEvent;
}

RtpHeaderFields RtpSession::lastReadHeader() const {
  auto v = lastHeader_.load(std::memory_order_relaxed);
  return {static_cast<std::uint16_t>(v >> 32), static_cast<std::uint32_t>(v)};
}

RtpSession::Counters RtpSession::counters() const {
  std::lock_guard lk(mu_);
  return {ssrc_, packetsSent_, packetsReceived_, reportsSent_, reportsReceived_, lastRemoteBlock_, remoteRtp_};
}

bool RtpSession::canSendLocked() const {
  return !closed_ && agreed_ && sends(agreed_->direction) && remoteRtp_ && !remoteRtp_->unspecified() &&
         remoteRtp_->port() != 0;
}

void RtpSession::sendLocked(std::uint8_t pt, bool marker, std::uint32_t timestamp,
                            std::span<const std::uint8_t> payload) {
  writeRtp({marker, pt, nextSeq_++, timestamp, ssrc_}, payload, sendBuffer_);
  if (outbound_ && outbound_->protectRtp(sendBuffer_)) return;
  sockets_.rtp.sendTo(*remoteRtp_, sendBuffer_);
  ++packetsSent_;
  octetsSent_ += static_cast<std::uint32_t>(payload.size());
  lastSentTimestamp_ = timestamp;
  lastSentAt_ = clock_.now();
}

Error RtpSession::write(std::span<const std::uint8_t> frame) {
  std::lock_guard lk(mu_);
  if (closed_) return fail(kEndOfMedia);
  if (!agreed_) return fail("media not negotiated");
  std::uint32_t ts = nextTimestamp_;
  nextTimestamp_ += agreed_->audio.samplesPerFrame();
  if (!canSendLocked()) return {};
  sendLocked(agreed_->audio.payloadType, firstPacket_, ts, frame);
  firstPacket_ = false;
  return {};
}

Error RtpSession::writeDigit(char digit) {
  auto event = dtmfEvent(digit);
  if (!event) return fail(std::string("not a DTMF key: ") + digit);
  std::lock_guard one(dtmfMu_);
  std::uint8_t pt = 0;
  std::uint32_t ts = 0, rate = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail(kEndOfMedia);
    if (!agreed_ || !agreed_->telephoneEvent) return fail("no telephone-event agreed with the peer");
    pt = *agreed_->telephoneEvent;
    ts = nextTimestamp_;
    rate = agreed_->audio.clockRate;
  }
  constexpr auto kStep = std::chrono::milliseconds(20);
  auto units = [rate](std::chrono::milliseconds d) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(rate * static_cast<std::uint64_t>(d.count()) / 1000,
                                                              0xFFFF));
  };
  std::uint16_t tone = units(options_.dtmfTone);
  auto packets = telephoneEventPackets(tone, units(kStep));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i > 0 && !clock_.sleep(stop_, kStep)) return fail(kEndOfMedia);
    std::lock_guard lk(mu_);
    if (closed_) return fail(kEndOfMedia);
    if (!canSendLocked()) continue;
    const auto& p = packets[i];
    auto payload = telephoneEventPayload(*event, p.end, options_.dtmfVolume, p.duration);
    sendLocked(pt, p.marker, ts, payload);
  }
  // The next event must not share this one's timestamp, even with no audio sent in between.
  std::lock_guard lk(mu_);
  std::uint32_t end = ts + tone;
  if (static_cast<std::int32_t>(nextTimestamp_ - end) < 0) nextTimestamp_ = end;
  return {};
}

Result<std::size_t> RtpSession::doRead(const Context* ctx, std::span<std::uint8_t> buf) {
  Context::Subscription wake;
  if (ctx) {
    // Weak: a cancellation may run just as this read returns and the session goes away.
    wake = ctx->onDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lk(self->mu_);
        self->readable_.notify_all();
      }
    });
  }
  std::unique_lock lk(mu_);
  readable_.wait(lk, [&] { return closed_ || !queue_.empty() || (ctx && ctx->done()); });
  if (closed_) return fail(kEndOfMedia);
  if (queue_.empty()) return ctx->err();
  Queued q = std::move(queue_.front());
  queue_.pop_front();
  lk.unlock();
  std::size_t n = std::min(buf.size(), q.payload.size());
  std::copy_n(q.payload.begin(), n, buf.begin());
  lastHeader_.store(static_cast<std::uint64_t>(q.header.sequence) << 32 | q.header.timestamp,
                    std::memory_order_relaxed);
  return n;
}

void RtpSession::receiveLoop() {
  pollfd fds[3] = {{sockets_.rtp.fd(), POLLIN, 0}, {sockets_.rtcp.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  std::vector<std::uint8_t> buf;
  while (true) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      buf.resize(kMaxDatagram);
      ssize_t got = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0 || static_cast<std::size_t>(got) > buf.size()) continue;  // error or cut datagram
      buf.resize(static_cast<std::size_t>(got));
      auto source = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&from), len);
      // RTCP on the RTP port (RFC 5761): packet types 192-223 are never RTP payload types.
      bool rtcp = i == 1 || (buf.size() >= 2 && buf[1] >= 192 && buf[1] <= 223);
      if (!rtcp) {
        onRtp(buf, source);
      } else {
        onRtcp(buf, source);
      }
    }
  }
}

void RtpSession::onRtp(std::vector<std::uint8_t>& packet, const Endpoint& from) {
  if (packet.size() < kRtpHeaderSize || (packet[0] >> 6) != 2) return;
  std::lock_guard lk(mu_);
  if (closed_ || !agreed_) return;
  if (inbound_ && inbound_->unprotectRtp(packet)) return;
  auto rtp = parseRtp(packet);
  if (!rtp) return;
  ++packetsReceived_;
  if (options_.symmetric && !rtpLatched_) {
    remoteRtp_ = from;
    rtpLatched_ = true;
  }
  const auto& h = rtp->header;
  reception_.onPacket(h.ssrc, h.sequence, h.timestamp, clock_.now());
  if (h.payloadType != agreed_->audio.payloadType) return;
  if (queue_.size() >= kQueueLimit) queue_.pop_front();
  queue_.push_back({std::vector<std::uint8_t>(rtp->payload.begin(), rtp->payload.end()), {h.sequence, h.timestamp}});
  readable_.notify_one();
}

void RtpSession::onRtcp(std::vector<std::uint8_t>& packet, const Endpoint& from) {
  if (packet.size() < 8) return;
  std::lock_guard lk(mu_);
  if (closed_ || !agreed_) return;
  if (inbound_ && inbound_->unprotectRtcp(packet)) return;
  auto content = parseRtcp(packet);
  if (!content) return;
  ++reportsReceived_;
  if (options_.symmetric && !rtcpLatched_) {
    remoteRtcp_ = from;
    rtcpLatched_ = true;
  }
  for (const auto& r : content->reports) {
    if (r.sender) reception_.onSenderReport(r.sender->ntpTime, clock_.now());
    for (const auto& b : r.blocks) {
      if (b.ssrc == ssrc_) lastRemoteBlock_ = b;
    }
  }
}

void RtpSession::reportLoop() {
  auto next = clock_.now() + options_.reportInterval;
  while (clock_.waitUntil(stop_, next)) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      sendReportLocked(false);
    }
    next += options_.reportInterval;
  }
}

void RtpSession::sendReportLocked(bool bye) {
  if (!agreed_ || !remoteRtcp_ || remoteRtcp_->unspecified()) return;
  RtcpReport r;
  r.ssrc = ssrc_;
  auto now = clock_.now();
  if (packetsSent_ != packetsAtLastReport_) {
    auto elapsed = std::chrono::duration<double>(now - lastSentAt_).count();
    auto advance = static_cast<std::uint32_t>(std::max(0.0, elapsed) * agreed_->audio.clockRate);
    r.sender = SenderInfo{ntpNow(), lastSentTimestamp_ + advance, packetsSent_, octetsSent_};
  }
  if (auto b = reception_.nextBlock(now)) r.blocks.push_back(*b);
  auto packet = buildRtcp(r, cname_, bye);
  if (outbound_ && outbound_->protectRtcp(packet)) return;
  sockets_.rtcp.sendTo(*remoteRtcp_, packet);
  ++reportsSent_;
  packetsAtLastReport_ = packetsSent_;
}

Error RtpSession::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    sendReportLocked(true);
    closed_ = true;
  }
  readable_.notify_all();
  stop_.cancel();
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
  for (auto* t : {&receiver_, &reporter_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  ::close(wakeFd_);
  std::lock_guard lk(mu_);
  sockets_.rtp.reset();
  sockets_.rtcp.reset();
  outbound_.reset();
  inbound_.reset();
  queue_.clear();
  return {};
}

}  // namespace tesk::media
