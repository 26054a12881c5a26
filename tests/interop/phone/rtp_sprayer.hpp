#pragma once
// An off-path sender on the loopback: every 20 ms a well-formed, full-scale G.711 packet to every port of a
// range, each port with a steady SSRC and sequence of its own (the most convincing hijack attempt). Counts the
// RTP that comes back to it: a phone that took it for its far end sends its own audio there.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "media/g711.hpp"
#include "media/port_range.hpp"
#include "media/rtp_packet.hpp"
#include "media/udp_socket.hpp"

namespace tesk::phone::testing {

class RtpSprayer {
 public:
  // pt: 8 (PCMA) or 0 (PCMU), as the call agrees.
  RtpSprayer(const std::string& ip, media::PortRange range, std::uint8_t pt = 8) {
    auto s = media::UdpSocket::bind(0);
    if (!s) return;
    socket_ = std::move(*s);
    thread_ = std::jthread([this, ip, range, pt](std::stop_token stop) {
      auto loud = pt == 0 ? media::g711::ulawEncode(32000) : media::g711::alawEncode(32000);
      std::vector<std::uint8_t> payload(160, loud), packet, back(2048);
      for (std::uint32_t round = 0; !stop.stop_requested(); ++round) {
        for (int port = range.min; port <= range.max; ++port) {
          media::RtpHeader h{false, pt, static_cast<std::uint16_t>(round), round * 160, 0xBAD00000u + port};
          media::writeRtp(h, payload, packet);
          socket_.sendTo(*media::Endpoint::parse(ip, static_cast<std::uint16_t>(port)), packet);
          ++sent_;
        }
        for (ssize_t n; (n = ::recv(socket_.fd(), back.data(), back.size(), MSG_DONTWAIT)) >= 0;) {
          bool rtcp = n >= 2 && back[1] >= 192 && back[1] <= 223;
          if (n >= 12 && !rtcp) ++received_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }

 private:
  media::UdpSocket socket_;
  std::atomic<std::uint64_t> sent_{0}, received_{0};
  std::jthread thread_;
};

}  // namespace tesk::phone::testing
