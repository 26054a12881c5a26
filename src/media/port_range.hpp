#pragma once
// The process-wide media settings that apply to calls created afterwards: the local RTP port
// range and the external media address announced in SDP.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "media/udp_socket.hpp"

namespace tesk::media {

struct PortRange {
  std::uint16_t min = 10000;
  std::uint16_t max = 20000;
};

// Taken as given, only put in order and into 1..65535.
void setPortRange(int min, int max);
PortRange portRange();

// An IPv4 or IPv6 address; anything else (the empty text included) clears it.
void setExternalMediaAddress(std::string_view address);
std::string externalMediaAddress();

struct SocketPair {
  UdpSocket rtp;
  UdpSocket rtcp;
};

// An even RTP port in the range with RTCP on the next one, starting at a random place.
Result<SocketPair> bindSocketPair(PortRange range);

}  // namespace tesk::media
