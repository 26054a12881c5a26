#pragma once
// Device names that stay the same when a device comes back. The audio library tells devices of the same name
// apart by a number it appends (" (2)", " (3)"...) and keeps counting while a removed device lingers in its
// list, so a headset unplugged and plugged back in may return as "Headset (2)" and later as "Headset". The
// stable name drops that number and numbers only the devices of one name that are present at once, in the
// library's order: "Headset" for the first, "Headset (2)" for the second.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::audio {

// The name without the library's " (n)" (n of 2 or more).
std::string_view baseDeviceName(std::string_view name);

// The stable names of the listed devices, in the same order.
std::vector<std::string> stableDeviceNames(const std::vector<std::string>& listed);

// Which listed device a stored name means: the one of that stable name; else the one the library names so
// now; else, for a numbered name whose number no present device has, the first of its base name (a stored
// choice from a time the library counted differently).
std::optional<std::size_t> findDevice(std::string_view stored, const std::vector<std::string>& listed);

}  // namespace tesk::audio
