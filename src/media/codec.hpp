#pragma once
// Codec records: what an SDP payload type stands for, and the codecs this phone speaks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::media {

struct Codec {
  std::string name;             // as written in rtpmap: "PCMA", "PCMU", "telephone-event"
  std::uint8_t payloadType = 0;
  std::uint32_t clockRate = 0;  // Hz
  std::chrono::milliseconds frame{20};
  int channels = 1;

  // Timestamp units that one frame spans.
  std::uint32_t samplesPerFrame() const {
    return static_cast<std::uint32_t>(clockRate * frame.count() / 1000);
  }
  bool isTelephoneEvent() const;
  // Same codec regardless of payload type number: name (any letter case), clock rate, channels.
  bool sameFormat(const Codec& other) const;
  friend bool operator==(const Codec&, const Codec&) = default;
};

Codec pcmu();
Codec pcma();
Codec telephoneEvent();

// PCMA, PCMU, telephone-event: the list offered when nothing else is configured.
std::vector<Codec> defaultCodecs();

// The codec a static payload type stands for without an rtpmap line (RFC 3551); none for the rest.
std::optional<Codec> staticPayloadType(std::uint8_t pt);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace tesk::media
