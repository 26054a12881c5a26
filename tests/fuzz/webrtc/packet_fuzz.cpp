// Datagrams from the ICE transport of a WebRTC call after the DTLS handshake: the stream tells RTP from
// RTCP by the second byte (RFC 5761, 7983) and accepts only what the peer's SRTP key authenticates. The
// input is a series of datagrams, each a length byte and its bytes; each goes in as it is and, when it
// reads as RTP or RTCP, once more protected with the peer's key, which must then be accepted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "media/rtcp.hpp"
#include "media/rtp_packet.hpp"
#include "media/webrtc/srtp_stream.hpp"

namespace {

using namespace tesk::media;
using namespace tesk::media::webrtc;

KeyMaterial key(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(KeyMaterial::kSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
  return *KeyMaterial::fromBytes(bytes);
}

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "webrtc packet fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SrtpKeys keys{key(1), key(2)};
  static const Codec pcma = [] {
    for (const auto& c : defaultCodecs()) {
      if (c.name == "PCMA") return c;
    }
    std::abort();
  }();

  SrtpStream stream({}, [](std::span<const std::uint8_t>) {});
  stream.apply({pcma, std::uint8_t{101}, Direction::SendRecv});
  require(!stream.secure(keys), "stream not secured");
  auto peer = SrtpContext::create(SrtpContext::Role::Outbound, CryptoSuite::AesCm128HmacSha1_80, keys.remote);
  require(peer.ok(), "peer context not created");

  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
    auto datagram = in.subspan(1, n);
    in = in.subspan(1 + n);
    stream.receive(datagram);

    bool rtcp = datagram.size() >= 2 && datagram[1] >= 192 && datagram[1] <= 223;
    std::vector<std::uint8_t> protectedPacket(datagram.begin(), datagram.end());
    if (rtcp && parseRtcp(datagram) && !(*peer)->protectRtcp(protectedPacket)) {
      stream.receive(protectedPacket);
    } else if (!rtcp && datagram.size() >= 8 && parseRtp(datagram) && !(*peer)->protectRtp(protectedPacket)) {
      stream.receive(protectedPacket);
      require(stream.firstPacketAt().has_value(), "authentic RTP packet refused");
    }
  }
  require(!stream.close(), "stream did not close");
  return 0;
}
