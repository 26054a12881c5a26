/*
 * Converts between device identifiers and the id texts stored in settings, and between device
 * names and identifiers.
 */
#include "audio/device_id.hpp"

#include <algorithm>

namespace tesk::audio {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool isDefaultDeviceId(std::string_view id) { return id.empty() || id == kDefaultDeviceId; }

std::string deviceIdText(const DeviceIdentifier& id) {
  static constexpr char digits[] = "0123456789abcdef";
  // Trailing zero bytes are dropped but one byte is always kept: bytes 41 0A 00... give "410a",
  // and all zeros give "00".
  auto last = std::find_if(id.rbegin(), id.rend(), [](std::uint8_t b) { return b != 0; });
  std::size_t used = std::max<std::size_t>(1, static_cast<std::size_t>(id.rend() - last));
  std::string out;
  out.reserve(used * 2);
  for (std::size_t i = 0; i < used; ++i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 0xf];
  }
  return out;
}

std::optional<DeviceIdentifier> parseDeviceId(std::string_view text) {
  // Empty text and "default" name the default device; an odd length cannot be whole bytes.
  if (isDefaultDeviceId(text) || text.size() % 2 != 0) return std::nullopt;
  DeviceIdentifier id{};
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Pairs past the identifier's size are still checked as hex but not stored.
    if (i / 2 < id.size()) id[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

DeviceIdentifier identifierFromName(std::string_view name) {
  DeviceIdentifier id{};
  std::copy_n(name.begin(), std::min(name.size(), id.size()), id.begin());
  return id;
}

std::string nameFromIdentifier(const DeviceIdentifier& id) {
  // The name ends at the first zero byte, so a name holding a zero byte comes back cut there.
  auto end = std::find(id.begin(), id.end(), std::uint8_t{0});
  return std::string(id.begin(), end);
}

}  // namespace tesk::audio
