#pragma once
// RFC 4733 telephone events for DTMF keys: the event codes, the 4-byte payload and the
// sequence of packets that carries one key press.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tesk::media {

// 0-9, * (10), # (11), A-D (12-15, letters in any case); none for other characters.
std::optional<std::uint8_t> dtmfEvent(char digit);

// event, E bit, volume (dBm0 below zero, 0-63) and duration in timestamp units.
std::array<std::uint8_t, 4> telephoneEventPayload(std::uint8_t event, bool end, std::uint8_t volume,
                                                  std::uint16_t duration);

struct EventPacket {
  std::uint16_t duration = 0;  // timestamp units since the event began
  bool end = false;
  bool marker = false;
  friend bool operator==(const EventPacket&, const EventPacket&) = default;
};

// The packets of one event of `tone` units sent every `step` units: updates with growing
// duration (the first with the marker bit), then the end packet three times.
std::vector<EventPacket> telephoneEventPackets(std::uint16_t tone, std::uint16_t step);

}  // namespace tesk::media
