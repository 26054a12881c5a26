#pragma once
// Device id texts: "" or "default" for the system default device, otherwise the lower-case hex form
// of the 256-byte identifier without its trailing zero bytes (at least one byte: all zeros is "00").
#include <optional>
#include <string>
#include <string_view>

#include "audio/backend.hpp"

namespace tesk::audio {

inline constexpr std::string_view kDefaultDeviceId = "default";

bool isDefaultDeviceId(std::string_view id);

std::string deviceIdText(const DeviceIdentifier& id);

// The identifier a text names; none for the default device and for text that is not hex
// (odd length, a non-hex character). Bytes past 256 are ignored.
std::optional<DeviceIdentifier> parseDeviceId(std::string_view text);

// A device name as an identifier (its bytes, zero-padded, cut at 256) and back (up to the first zero).
DeviceIdentifier identifierFromName(std::string_view name);
std::string nameFromIdentifier(const DeviceIdentifier& id);

}  // namespace tesk::audio
