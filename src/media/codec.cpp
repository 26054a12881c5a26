/*
 * Implements codec comparison and the fixed PCMU, PCMA and telephone-event records, with static
 * payload types 0 and 8 mapped back to PCMU and PCMA.
 */
#include "media/codec.hpp"

#include <algorithm>
#include <cctype>

namespace tesk::media {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Strings of different length compare unequal. The unsigned char parameters keep std::tolower
  // away from negative values.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

bool Codec::isTelephoneEvent() const { return equalsIgnoreCase(name, "telephone-event"); }

bool Codec::sameFormat(const Codec& other) const {
  // A channel count of 0 counts as 1, so codecs with channels 0 and 1 compare the same.
  return equalsIgnoreCase(name, other.name) && clockRate == other.clockRate &&
         std::max(channels, 1) == std::max(other.channels, 1);
}

Codec pcmu() { return {"PCMU", 0, 8000, std::chrono::milliseconds(20), 1}; }
Codec pcma() { return {"PCMA", 8, 8000, std::chrono::milliseconds(20), 1}; }
Codec telephoneEvent() { return {"telephone-event", 101, 8000, std::chrono::milliseconds(20), 1}; }

std::vector<Codec> defaultCodecs() { return {pcma(), pcmu(), telephoneEvent()}; }

std::optional<Codec> staticPayloadType(std::uint8_t pt) {
  if (pt == 0) return pcmu();
  if (pt == 8) return pcma();
  return std::nullopt;
}

}  // namespace tesk::media
