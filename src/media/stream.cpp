/*
 * The default for readers that keep no packets: it fails whatever the deadline.
 */
#include "media/stream.hpp"

namespace tesk::media {

Result<bool> Reader::receive(Clock::time_point, std::span<std::uint8_t>, ReceivedPacket&) {
  return fail("this reader hands out no packets");
}

}  // namespace tesk::media
