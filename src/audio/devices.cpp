/*
 * Builds the device entries the settings screen shows and writes them as JSON. Names are made
 * valid UTF-8 one sequence at a time, and the JSON writers share one template for both JSON types.
 */
#include "audio/devices.hpp"

#include "audio/device_id.hpp"

namespace tesk::audio {

namespace {
// Length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t utf8Sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Reads the first byte unchecked, so s must not be empty; displayableName only calls it while
  // name has bytes.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, so they are rejected.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // Rejects overlong four-byte forms.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    // Rejects code points past U+10FFFF.
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}
}  // namespace

std::string displayableName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    std::size_t n = utf8Sequence(name);
    if (n == 0) {
      // U+FFFD in UTF-8; one input byte is consumed, so each bad byte gives one replacement:
      // "Fone\xFF" becomes "Fone" plus U+FFFD.
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(name.substr(0, n));
    }
    name.remove_prefix(n);
  }
  return out;
}

Device systemDefaultEntry() { return Device{std::string(kDefaultDeviceId), kSystemDefaultLabel, true}; }

namespace {
template <typename Json>
Json deviceJson(const Device& d) {
  // Maps the members ID, Name and Default to the keys "id", "label" and "default".
  return Json{{"id", d.ID}, {"label", d.Name}, {"default", d.Default}};
}
template <typename Json>
Json devicesJson(const Devices& d) {
  auto list = [](const std::vector<Device>& devices) {
    Json out = Json::array();
    for (const auto& dev : devices) out.push_back(deviceJson<Json>(dev));
    return out;
  };
  return Json{{"inputs", list(d.Inputs)}, {"outputs", list(d.Outputs)}};
}
}  // namespace

// The ordered and plain overloads build the same keys through the same templates, differing only
// in whether key order is kept.
void to_json(nlohmann::ordered_json& j, const Device& d) { j = deviceJson<nlohmann::ordered_json>(d); }
void to_json(nlohmann::ordered_json& j, const Devices& d) { j = devicesJson<nlohmann::ordered_json>(d); }
void to_json(nlohmann::json& j, const Device& d) { j = deviceJson<nlohmann::json>(d); }
void to_json(nlohmann::json& j, const Devices& d) { j = devicesJson<nlohmann::json>(d); }

}  // namespace tesk::audio
