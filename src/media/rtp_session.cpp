#include "media/rtp_session.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "media/random.hpp"
#include "media/rtcp.hpp"
#include "media/rtp_packet.hpp"
#include "media/telephone_event.hpp"

namespace tesk::media {
namespace {

constexpr std::size_t kMaxDatagram = 8192;
constexpr auto kRefusedLogEvery = std::chrono::seconds(10);
// How long a blocking read waits in one go before it looks at its context again.
constexpr auto kReadSlice = std::chrono::milliseconds(20);
// What a flood of refused datagrams may cost a caller that does not wait (an audio device's period taking
// what came): enough to drain the flood, so it cannot push the far end's packets out of the socket buffer.
constexpr auto kFloodSlice = std::chrono::milliseconds(2);

SourceGuard::Options guardOptions(const RtpOptions& o) {
  return {o.symmetric, o.latchPackets, o.latchSilence};
}

// Asks the kernel to stamp each datagram with its arrival time.
void stampArrivals(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// How long ago the kernel took the datagram in, from its arrival stamp; zero without one.
Clock::duration ageOf(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto ns = (now.tv_sec - stamp.tv_sec) * 1'000'000'000LL + (now.tv_nsec - stamp.tv_nsec);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::max<long long>(ns, 0)));
  }
  return {};
}

// Takes one datagram off a non-blocking socket; false when there is none. Cut datagrams are skipped.
bool takeDatagram(int fd, std::vector<std::uint8_t>& buf, Endpoint& from, Clock::duration& age) {
  for (;;) {
    sockaddr_storage addr{};
    buf.resize(kMaxDatagram);
    iovec data{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &msg, MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      continue;  // an ICMP error reported on the socket: the next datagram may be fine
    }
    if (static_cast<std::size_t>(got) > buf.size()) continue;
    buf.resize(static_cast<std::size_t>(got));
    from = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&addr), msg.msg_namelen);
    age = ageOf(msg);
    return true;
  }
}
Result<std::unique_ptr<SrtpContext>> keep(std::unique_ptr<SrtpContext>& current, SrtpContext::Role role,
                                          const CryptoAttribute& c) {
  if (current && current->suite() == c.suite && current->usesKey(c.key)) return std::move(current);
  return SrtpContext::create(role, c.suite, c.key);
}

// Where the far end's SDP says its RTP and RTCP are.
struct FarEnd {
  Endpoint rtp;
  std::optional<Endpoint> rtcp;
};

std::optional<FarEnd> farEndOf(const Negotiated& n) {
  auto rtp = Endpoint::parse(n.remoteAddress, n.remoteRtpPort);
  if (!rtp) return std::nullopt;
  FarEnd far{*rtp, std::nullopt};
  if (n.remoteRtcpPort != 0) {
    far.rtcp = Endpoint::parse(n.remoteRtcpAddress.empty() ? n.remoteAddress : n.remoteRtcpAddress, n.remoteRtcpPort);
  }
  return far;
}

// The RTCP port beside an RTP port (RFC 3550); none past the last port.
std::optional<Endpoint> nextPort(const Endpoint& rtp) {
  if (rtp.port() == 65535) return std::nullopt;
  return rtp.withPort(static_cast<std::uint16_t>(rtp.port() + 1));
}

bool sameAs(const Endpoint& from, const std::optional<Endpoint>& e) { return e && sameSource(from, *e); }

// The SSRC of an RTCP packet's sender: its first report's, in the clear under SRTCP too.
std::uint32_t rtcpSenderSsrc(std::span<const std::uint8_t> packet) {
  return std::uint32_t{packet[4]} << 24 | std::uint32_t{packet[5]} << 16 | std::uint32_t{packet[6]} << 8 | packet[7];
}

}  // namespace

Result<std::shared_ptr<RtpSession>> RtpSession::open(RtpOptions options) { return open(options, portRange()); }

Result<std::shared_ptr<RtpSession>> RtpSession::open(RtpOptions options, PortRange range) {
  auto sockets = bindSocketPair(range);
  if (!sockets) return sockets.error();
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return systemError("eventfd", "", errno);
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
      guard_(guardOptions(options)),
      nextReport_(clock_.now() + options.reportInterval),
      ssrc_(randomU32()),
      nextSeq_(static_cast<std::uint16_t>(randomU32())),
      nextTimestamp_(randomU32()) {
  sendBuffer_.reserve(kMaxDatagram);
  stampArrivals(sockets_.rtp.fd());
  stampArrivals(sockets_.rtcp.fd());
}

RtpSession::~RtpSession() { close(); }

Error RtpSession::apply(const Negotiated& n) {
  auto far = farEndOf(n);
  if (!far) return fail("bad remote media address " + n.remoteAddress);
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
  // An exchange that leaves the far end's address as it was (hold, resume, a session refresh) keeps the
  // source its packets are taken from and where ours go: a far end behind NAT, latched onto another port
  // than its SDP names, would otherwise lose a second of audio both ways each time. A far end that moved
  // starts over: the SDP's address is where we send and the only source accepted.
  const auto before = agreed_ ? farEndOf(*agreed_) : std::nullopt;
  const bool sameRtp = before && sameSource(before->rtp, far->rtp);
  if (!sameRtp) {
    remoteRtp_ = far->rtp;
    guard_.reset(far->rtp, clock_.now());
    rtcpLearnt_.reset();
  }
  guard_.renew(n.direction == Direction::SendRecv, clock_.now());
  signalledRtp_ = far->rtp;
  signalledRtcp_ = far->rtcp;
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
  return {ssrc_, packetsSent_, packetsReceived_, refused_, reportsSent_, reportsReceived_, lastRemoteBlock_, remoteRtp_};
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

void RtpSession::skip(std::size_t frames) {
  std::lock_guard lk(mu_);
  if (agreed_) nextTimestamp_ += static_cast<std::uint32_t>(frames * agreed_->audio.samplesPerFrame());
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

Result<bool> RtpSession::receive(Clock::time_point deadline, std::span<std::uint8_t> buf, ReceivedPacket& packet) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail(kEndOfMedia);
    ++receivers_;
  }
  struct Leave {
    RtpSession& s;
    ~Leave() {
      std::lock_guard lk(s.mu_);
      if (--s.receivers_ == 0) s.idle_.notify_all();
    }
  } leave{*this};
  thread_local std::vector<std::uint8_t> datagram;
  const auto floodEnd = std::max(deadline, std::chrono::steady_clock::now() + kFloodSlice);
  pollfd fds[3] = {{sockets_.rtp.fd(), POLLIN, 0}, {sockets_.rtcp.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    reportIfDue();
    Endpoint from;
    Clock::duration age{};
    while (takeDatagram(fds[0].fd, datagram, from, age)) {
      // RTCP on the RTP port (RFC 5761): packet types 192-223 are never RTP payload types.
      if (datagram.size() >= 2 && datagram[1] >= 192 && datagram[1] <= 223) {
        onRtcp(datagram, from, age);
      } else if (onRtp(datagram, from, age, buf, packet)) {
        return true;
      }
      // A flood of refused datagrams must not hold the caller past its deadline.
      if (std::chrono::steady_clock::now() >= floodEnd) return false;
    }
    // A caller whose deadline has passed never reaches the poll that tells when RTCP came: it looks itself.
    const bool lastLook = std::chrono::steady_clock::now() >= deadline;
    if (rtcpReadable_.exchange(false) || lastLook) {
      while (takeDatagram(fds[1].fd, datagram, from, age)) {
        onRtcp(datagram, from, age);
        if (std::chrono::steady_clock::now() >= floodEnd) {
          rtcpReadable_ = true;
          return false;
        }
      }
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (lastLook || left <= Clock::duration::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (::ppoll(fds, 3, &timeout, nullptr) < 0 && errno != EINTR) return systemError("poll", "", errno);
    if (fds[2].revents) return fail(kEndOfMedia);
    if (fds[1].revents) rtcpReadable_ = true;
  }
}

Result<std::size_t> RtpSession::doRead(const Context* ctx, std::span<std::uint8_t> buf) {
  for (;;) {
    if (ctx && ctx->done()) return ctx->err();
    ReceivedPacket p;
    auto got = receive(std::chrono::steady_clock::now() + kReadSlice, buf, p);
    if (!got) return got.error();
    if (*got && p.payloadType == codec().payloadType) return p.size;
  }
}

bool RtpSession::onRtp(std::vector<std::uint8_t>& datagram, const Endpoint& from, Clock::duration age,
                       std::span<std::uint8_t> buf, ReceivedPacket& packet) {
  if (datagram.size() < kRtpHeaderSize || (datagram[0] >> 6) != 2) return false;
  std::lock_guard lk(mu_);
  if (closed_ || !agreed_) return false;
  if (inbound_ && inbound_->unprotectRtp(datagram)) {
    refusedLocked(from);
    return false;
  }
  auto rtp = parseRtp(datagram);
  if (!rtp) return false;
  const auto& h = rtp->header;
  auto now = clock_.now();
  switch (guard_.check(from, h.ssrc, h.sequence, h.payloadType == agreed_->audio.payloadType, now)) {
    case SourceGuard::Verdict::Refuse:
      refusedLocked(from);
      return false;
    case SourceGuard::Verdict::Latched:
      if (options_.symmetric) remoteRtp_ = from;
      break;
    case SourceGuard::Verdict::Accept:
      break;
  }
  ++packetsReceived_;
  reception_.onPacket(h.ssrc, h.sequence, h.timestamp, now - age);
  packet.header = {h.sequence, h.timestamp};
  packet.ssrc = h.ssrc;
  packet.payloadType = h.payloadType;
  packet.size = std::min(buf.size(), rtp->payload.size());
  packet.age = age;
  std::copy_n(rtp->payload.begin(), packet.size, buf.begin());
  lastHeader_.store(static_cast<std::uint64_t>(h.sequence) << 32 | h.timestamp, std::memory_order_relaxed);
  return true;
}

void RtpSession::refusedLocked(const Endpoint& from) {
  ++refused_;
  auto now = clock_.now();
  if (refusedLogAt_ && now - *refusedLogAt_ < kRefusedLogEvery) return;
  log::warn("rtp refused", "from", from.toString(), "count", refused_ - refusedLogged_);
  refusedLogAt_ = now;
  refusedLogged_ = refused_;
}

std::optional<Endpoint> RtpSession::rtcpPeerLocked() const {
  const Endpoint& rtp = guard_.accepted();
  if (rtcpLearnt_ && sameSource(rtp, rtcpLearnt_->rtp)) return rtcpLearnt_->rtcp;
  if (sameAs(rtp, signalledRtp_)) return signalledRtcp_;
  return nextPort(rtp);
}

void RtpSession::onRtcp(std::vector<std::uint8_t>& datagram, const Endpoint& from, Clock::duration age) {
  if (datagram.size() < 8) return;
  std::lock_guard lk(mu_);
  if (closed_ || !agreed_) return;
  // Reports come from the far end's signalled RTCP address, or from the RTCP of the source its RTP is taken
  // from: beside it, on its own port (rtcp-mux), or, behind NAT, any port of its host that sends the report of
  // the stream taken from there (its SSRC, which only the far end and whoever reads its stream know). Another
  // host never gets in, whatever SSRC it names: it would take our reports from the far end's own RTCP.
  const Endpoint& rtp = guard_.accepted();
  const bool learnt = rtcpLearnt_ && sameSource(rtcpLearnt_->rtp, rtp) && sameSource(from, rtcpLearnt_->rtcp);
  const bool known = learnt || sameSource(from, rtp) || sameAs(from, signalledRtcp_) || sameAs(from, nextPort(rtp));
  const auto stream = guard_.streamSsrc();
  const bool ownStream = options_.symmetric && sameHost(from, rtp) && stream && *stream == rtcpSenderSsrc(datagram);
  if (!(known || ownStream) || (inbound_ && inbound_->unprotectRtcp(datagram))) {
    refusedLocked(from);
    return;
  }
  auto content = parseRtcp(datagram);
  if (!content) return;
  ++reportsReceived_;
  // Ours go where the far end's come from, as our RTP goes where its RTP comes from.
  if (options_.symmetric && (ownStream || sameSource(from, rtp))) rtcpLearnt_ = LearntRtcp{rtp, from};
  for (const auto& r : content->reports) {
    if (r.sender) reception_.onSenderReport(r.sender->ntpTime, clock_.now() - age);
    for (const auto& b : r.blocks) {
      if (b.ssrc == ssrc_) lastRemoteBlock_ = b;
    }
  }
}

void RtpSession::reportIfDue() {
  auto now = clock_.now();
  std::lock_guard lk(mu_);
  if (closed_ || now < nextReport_) return;
  sendReportLocked(false);
  nextReport_ += options_.reportInterval;
  if (nextReport_ <= now) nextReport_ = now + options_.reportInterval;
}

void RtpSession::sendReportLocked(bool bye) {
  // Our report names the far end's stream, which would let whoever reads it forge the stream on: it goes only
  // where the source we take the stream from, or the far end's SDP, has its RTCP, and follows the latch.
  if (!agreed_) return;
  const auto peer = rtcpPeerLocked();
  if (!peer || !peer->valid() || peer->unspecified() || peer->port() == 0) return;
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
  sockets_.rtcp.sendTo(*peer, packet);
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
  stop_.cancel();
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return receivers_ == 0; });
  ::close(wakeFd_);
  sockets_.rtp.reset();
  sockets_.rtcp.reset();
  outbound_.reset();
  inbound_.reset();
  return {};
}

}  // namespace tesk::media
