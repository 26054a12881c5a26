#pragma once
// Reads the RTP packets sent from a range of UDP ports, or sent to one (or to it from elsewhere: the far end's
// stream), off the loopback with a packet socket (needs CAP_NET_RAW, as inside tests/peers/run.sh), each with the
// kernel's receive time.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace tesk::phone::testing {

struct RtpSeen {
  std::int64_t atNs = 0;  // the kernel's time stamp
  int srcPort = 0;
  int dstPort = 0;
  bool marker = false;
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  int payloadType = 0;
  std::vector<std::uint8_t> payload;
};

// Which port of a packet the sniffer's range is matched against; DestinationFromElsewhere takes only packets
// sent to the range from a port outside it.
enum class PortOf { Source, Destination, DestinationFromElsewhere };

class RtpSniffer {
 public:
  RtpSniffer(int lowestPort, int highestPort, PortOf match = PortOf::Source)
      : lowest_(lowestPort), highest_(highestPort), match_(match) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0) return;
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Seconds of packets, should a loaded machine keep the reader from them: a lost packet would read as a gap.
    int buffer = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    reader_ = std::thread([this] { read(); });
  }
  ~RtpSniffer() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<RtpSeen> packets() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void read() {
    std::vector<std::uint8_t> buf(65536);
    alignas(cmsghdr) char control[256];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      iovec io{buf.data(), buf.size()};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      auto n = ::recvmsg(fd_, &m, 0);
      // The loopback shows every packet twice, leaving and arriving: keep the arrival.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      std::int64_t atNs = 0;
      for (auto* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          atNs = std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
        }
      }
      parse(std::span(buf.data(), static_cast<std::size_t>(n)), atNs);
    }
  }

  void parse(std::span<const std::uint8_t> ip, std::int64_t atNs) {
    if (ip.size() < 20 || (ip[0] >> 4) != 4 || ip[9] != 17) return;
    std::size_t ihl = (ip[0] & 0x0f) * 4u;
    if (ip.size() < ihl + 8) return;
    auto udp = ip.subspan(ihl);
    int srcPort = udp[0] << 8 | udp[1];
    int dstPort = udp[2] << 8 | udp[3];
    auto inRange = [&](int port) { return port >= lowest_ && port <= highest_; };
    bool taken = match_ == PortOf::Source        ? inRange(srcPort)
                 : match_ == PortOf::Destination ? inRange(dstPort)
                                                 : inRange(dstPort) && !inRange(srcPort);
    if (!taken) return;
    auto rtp = udp.subspan(8);
    if (rtp.size() < 12 || (rtp[0] >> 6) != 2) return;
    if (rtp[1] >= 192 && rtp[1] <= 223) return;  // RTCP, on the next port
    std::size_t head = 12 + 4u * (rtp[0] & 0x0f);
    if (rtp[0] & 0x10) {  // header extension
      if (rtp.size() < head + 4) return;
      head += 4 + 4u * (rtp[head + 2] << 8 | rtp[head + 3]);
    }
    if (rtp.size() < head) return;
    RtpSeen s;
    s.atNs = atNs;
    s.srcPort = srcPort;
    s.dstPort = dstPort;
    s.marker = rtp[1] & 0x80;
    s.payloadType = rtp[1] & 0x7f;
    s.seq = static_cast<std::uint16_t>(rtp[2] << 8 | rtp[3]);
    s.timestamp = std::uint32_t{rtp[4]} << 24 | std::uint32_t{rtp[5]} << 16 | std::uint32_t{rtp[6]} << 8 | rtp[7];
    s.ssrc = std::uint32_t{rtp[8]} << 24 | std::uint32_t{rtp[9]} << 16 | std::uint32_t{rtp[10]} << 8 | rtp[11];
    s.payload.assign(rtp.begin() + static_cast<std::ptrdiff_t>(head), rtp.end());
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }

  int lowest_, highest_;
  PortOf match_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::vector<RtpSeen> seen_;
};

}  // namespace tesk::phone::testing
