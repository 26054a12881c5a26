#include "app/platform/accelerator.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>

namespace tesk::app {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::uint16_t modifierBit(const std::string& name) {
  static const std::pair<const char*, std::uint16_t> table[] = {
      {"cmdorctrl", ModControl}, {"commandorcontrol", ModControl}, {"ctrl", ModControl},
      {"control", ModControl},   {"shift", ModShift},              {"alt", ModAlt},
      {"option", ModAlt},        {"super", ModSuper},              {"meta", ModSuper},
      {"cmd", ModSuper},         {"command", ModSuper},
  };
  for (const auto& [n, bit] : table) {
    if (name == n) return bit;
  }
  return 0;
}

std::uint32_t namedKeysym(const std::string& name) {
  static const std::pair<const char*, std::uint32_t> table[] = {
      {"space", 0x0020},        {"plus", 0x002b},          {"enter", 0xff0d},
      {"return", 0xff0d},       {"tab", 0xff09},           {"escape", 0xff1b},
      {"esc", 0xff1b},          {"backspace", 0xff08},     {"delete", 0xffff},
      {"del", 0xffff},          {"insert", 0xff63},        {"home", 0xff50},
      {"end", 0xff57},          {"pageup", 0xff55},        {"pagedown", 0xff56},
      {"up", 0xff52},           {"down", 0xff54},          {"left", 0xff51},
      {"right", 0xff53},        {"arrowup", 0xff52},       {"arrowdown", 0xff54},
      {"arrowleft", 0xff51},    {"arrowright", 0xff53},    {"printscreen", 0xff61},
      {"volumeup", 0x1008ff13}, {"volumedown", 0x1008ff11}, {"volumemute", 0x1008ff12},
      {"mediaplaypause", 0x1008ff14}, {"mediastop", 0x1008ff15},
      {"medianexttrack", 0x1008ff17}, {"mediaprevioustrack", 0x1008ff16},
  };
  for (const auto& [n, sym] : table) {
    if (name == n) return sym;
  }
  // F1..F24 are consecutive keysyms.
  if (name.size() >= 2 && name[0] == 'f') {
    int n = 0;
    auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
    if (ec == std::errc() && end == name.data() + name.size() && n >= 1 && n <= 24 && name[1] != '0') {
      return 0xffbe + static_cast<std::uint32_t>(n - 1);
    }
  }
  // num0..num9: the keypad digits.
  if (name.size() == 4 && name.starts_with("num") && std::isdigit(static_cast<unsigned char>(name[3]))) {
    return 0xffb0 + static_cast<std::uint32_t>(name[3] - '0');
  }
  return 0;
}

// A single printable ASCII character is its own Latin-1 keysym; letters map to their lower-case keysym.
std::uint32_t characterKeysym(std::string_view part) {
  if (part.size() != 1) return 0;
  unsigned char c = static_cast<unsigned char>(part[0]);
  if (c <= 0x20 || c >= 0x7f) return 0;
  return static_cast<std::uint32_t>(std::tolower(c));
}

}  // namespace

Result<Accelerator> parseAccelerator(std::string_view text) {
  if (text.empty()) return fail("empty accelerator");
  Accelerator acc;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    std::string_view part = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
    bool last = plus == std::string_view::npos;
    if (part.empty()) return fail("invalid accelerator \"" + std::string(text) + "\": empty part");
    std::string name = lower(part);
    if (!last) {
      std::uint16_t bit = modifierBit(name);
      if (bit == 0) return fail("invalid accelerator \"" + std::string(text) + "\": unknown modifier " + std::string(part));
      acc.modifiers |= bit;
      start = plus + 1;
      continue;
    }
    if (modifierBit(name) != 0) return fail("invalid accelerator \"" + std::string(text) + "\": no key");
    std::uint32_t sym = characterKeysym(part);
    if (sym == 0) sym = namedKeysym(name);
    if (sym == 0) return fail("invalid accelerator \"" + std::string(text) + "\": unknown key " + std::string(part));
    acc.keysym = sym;
    return acc;
  }
}

}  // namespace tesk::app
