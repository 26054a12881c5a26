/*
 * Parses a shortcut text into X11 modifier bits and one keysym. Every part before the last "+"
 * must name a modifier, and the last part is tried as a printable character, then a named,
 * function or keypad key, then a dead key. In each lookup, zero means "not this kind".
 */
#include "app/platform/accelerator.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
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
  // Zero means "not a modifier": every bit in the table is nonzero, so callers test the result
  // directly.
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
    // Only exact names pass: "f12" gives 0xffbe + 11 = 0xffc9, while "f0", "f25", "f01" and "f1x"
    // fall through to 0.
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

// Dead keys by their X keysym names, as a keyboard with accents (Brazilian ABNT2, for one) has them.
std::uint32_t deadKeysym(const std::string& name) {
  static const char* const names[] = {"dead_grave",  "dead_acute",    "dead_circumflex", "dead_tilde",
                                      "dead_macron", "dead_breve",    "dead_abovedot",   "dead_diaeresis",
                                      "dead_abovering", "dead_doubleacute", "dead_caron", "dead_cedilla"};
  for (std::uint32_t i = 0; i < std::size(names); ++i) {
    // The keysym is the table index added to 0xfe50, so these names must keep their order.
    if (name == names[i]) return 0xfe50 + i;
  }
  return 0;
}

// One UTF-8 encoded code point, or 0 when the text is anything else.
char32_t singleCodePoint(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // The lead byte fixes the length (0xxxxxxx one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four). Any other lead byte, or text of a different size, gives 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || s.size() != len) return 0;
  // For "Ç" (0xC3 0x87), len is 2, and 0xC3 & 0x1f = 0x03. The loop then makes (0x03 << 6) | 0x07
  // = 0xC7.
  char32_t cp = len == 1 ? b0 : b0 & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b >> 6) != 0x2) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  return cp;
}

// A single printable character is its keysym: Latin-1 as it is, the rest of Unicode with X's
// 0x01000000 offset. Letters map to their lower-case keysym, which names the key itself.
std::uint32_t characterKeysym(std::string_view part) {
  const char32_t cp = singleCodePoint(part);
  // Zero from singleCodePoint is caught here, as are space and control characters; space is
  // reachable only as "Space".
  if (cp <= 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp > 0x10ffff) return 0;
  if (cp < 0x80) return static_cast<std::uint32_t>(std::tolower(static_cast<int>(cp)));
  // Upper-case Latin-1 letters sit 0x20 below their lower case: "Ç" 0xC7 becomes 0xE7, while 0xd7
  // is left as it is.
  if (cp >= 0xc0 && cp <= 0xde && cp != 0xd7) return static_cast<std::uint32_t>(cp + 0x20);  // À..Þ
  if (cp <= 0xff) return static_cast<std::uint32_t>(cp);
  return 0x01000000u | static_cast<std::uint32_t>(cp);
}

// These are the 24 keysyms namedKeysym yields for F1..F24: 0xffbe + 23 = 0xffd5.
bool functionKey(std::uint32_t keysym) { return keysym >= 0xffbe && keysym <= 0xffd5; }

}  // namespace

Result<Accelerator> parseAccelerator(std::string_view text) {
  const std::string quoted = "atalho inválido \"" + std::string(text) + "\": ";
  if (text.empty()) return fail("atalho vazio");
  Accelerator acc;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    std::string_view part = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
    bool last = plus == std::string_view::npos;
    // A doubled or trailing "+" ("Ctrl++A", "Ctrl+") leaves an empty part, so the "+" key must be
    // written "Plus".
    if (part.empty()) return fail(quoted + "parte vazia");
    std::string name = lower(part);
    if (!last) {
      std::uint16_t bit = modifierBit(name);
      if (bit == 0) return fail(quoted + "modificador desconhecido " + std::string(part));
      // The bits are ORed, so a repeated modifier ("Ctrl+Control+A") counts once.
      acc.modifiers |= bit;
      start = plus + 1;
      continue;
    }
    if (modifierBit(name) != 0) return fail(quoted + "falta a tecla");
    // The part goes in as written here, but the later lookups get its lower-cased name. A single
    // letter such as "f" is therefore a character key, never a function key.
    std::uint32_t sym = characterKeysym(part);
    if (sym == 0) sym = namedKeysym(name);
    if (sym == 0) sym = deadKeysym(name);
    if (sym == 0) return fail(quoted + "tecla desconhecida " + std::string(part));
    // A grab of a key without Ctrl, Alt or Super takes it away from every other program.
    if ((acc.modifiers & (ModControl | ModAlt | ModSuper)) == 0 && !functionKey(sym)) {
      return fail(quoted + "precisa de Ctrl, Alt ou Super (só F1 a F24 valem sozinhas)");
    }
    acc.keysym = sym;
    return acc;
  }
}

}  // namespace tesk::app
