/*
 * Maps DTMF keys to RFC 4733 event codes, packs the 4-byte event payload and plans the durations
 * of the packets that carry one key press.
 */
#include "media/telephone_event.hpp"

namespace tesk::media {

std::optional<std::uint8_t> dtmfEvent(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<std::uint8_t>(digit - '0');
  if (digit == '*') return 10;
  if (digit == '#') return 11;
  if (digit >= 'A' && digit <= 'D') return static_cast<std::uint8_t>(12 + digit - 'A');
  if (digit >= 'a' && digit <= 'd') return static_cast<std::uint8_t>(12 + digit - 'a');
  return std::nullopt;
}

std::array<std::uint8_t, 4> telephoneEventPayload(std::uint8_t event, bool end, std::uint8_t volume,
                                                  std::uint16_t duration) {
  // Byte 1 has the E bit at 0x80, leaves the reserved bit 0x40 clear and keeps the low six bits of
  // the volume; the duration goes big-endian in bytes 2 and 3.
  return {event, static_cast<std::uint8_t>((end ? 0x80 : 0) | (volume & 0x3F)),
          static_cast<std::uint8_t>(duration >> 8), static_cast<std::uint8_t>(duration)};
}

std::vector<EventPacket> telephoneEventPackets(std::uint16_t tone, std::uint16_t step) {
  std::vector<EventPacket> out;
  // A zero step would loop forever and a zero tone has nothing to send, so both give no packets.
  if (step == 0 || tone == 0) return out;
  // With tone 800 and step 160, the updates carry 160, 320, 480 and 640, and then 800 goes out
  // three times as the end. `d` is 32-bit, so adding a step cannot wrap before the loop ends.
  for (std::uint32_t d = step; d < tone; d += step) out.push_back({static_cast<std::uint16_t>(d), false, false});
  for (int i = 0; i < 3; ++i) out.push_back({tone, true, false});
  // The three end packets make `out` non-empty here; when tone is at most step, the marker falls
  // on the first end packet.
  out.front().marker = true;
  return out;
}

}  // namespace tesk::media
