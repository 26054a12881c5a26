/*
 * Keeps the process-wide RTP port range and external media address behind one mutex, so a setter
 * on one thread and a getter on another always see a whole value, and binds RTP/RTCP socket pairs.
 * bindSocketPair reads none of the shared state: it searches only the range it is given.
 */
#include "media/port_range.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "media/endpoint.hpp"
#include "media/random.hpp"

namespace tesk::media {
namespace {

// Guards both range and external.
std::mutex mu;
PortRange range;
std::string external;

}  // namespace

void setPortRange(int min, int max) {
  min = std::clamp(min, 1, 65535);
  max = std::clamp(max, 1, 65535);
  // A reversed pair is still usable: setPortRange(20000, 10000) stores 10000..20000, and 0 is
  // raised to 1 before the swap.
  if (min > max) std::swap(min, max);
  std::lock_guard lk(mu);
  range = {static_cast<std::uint16_t>(min), static_cast<std::uint16_t>(max)};
}

PortRange portRange() {
  std::lock_guard lk(mu);
  return range;
}

void setExternalMediaAddress(std::string_view address) {
  std::lock_guard lk(mu);
  external = isIpAddress(address) ? std::string(address) : std::string();
}

std::string externalMediaAddress() {
  std::lock_guard lk(mu);
  return external;
}

Result<SocketPair> bindSocketPair(PortRange r) {
  std::uint32_t first = r.min + (r.min & 1u);  // lowest even port
  if (first + 1 > r.max) return fail("no RTP port pair in range " + std::to_string(r.min) + "-" + std::to_string(r.max));
  // Counts the even ports from first up to max - 1: for 10000..20000 that is 5000 pairs, the last
  // at 19998/19999.
  std::uint32_t pairs = (r.max - first - 1) / 2 + 1;
  std::uint32_t start = randomU32() % pairs;
  // Only a port taken (or kept from us) sends the search on: any other failure, such as running out of
  // descriptors, would meet every pair alike, and is told as it is.
  auto taken = [](const Error& e) {
    return e.kind() == ErrorKind::System && (e.code() == EADDRINUSE || e.code() == EACCES);
  };
  Error last;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    // Visits every pair exactly once, wrapping from the random start back round to first.
    auto port = static_cast<std::uint16_t>(first + 2 * ((start + i) % pairs));
    auto rtp = UdpSocket::bind(port);
    if (!rtp) {
      if (!taken(rtp.error())) return rtp.error();
      last = rtp.error();
      continue;
    }
    auto rtcp = UdpSocket::bind(static_cast<std::uint16_t>(port + 1));
    if (!rtcp) {
      if (!taken(rtcp.error())) return rtcp.error();
      last = rtcp.error();
      continue;
    }
    return SocketPair{std::move(*rtp), std::move(*rtcp)};
  }
  return fail("no free RTP port pair in range " + std::to_string(r.min) + "-" + std::to_string(r.max) + ": " +
              last.text());
}

}  // namespace tesk::media
