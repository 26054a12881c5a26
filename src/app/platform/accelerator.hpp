#pragma once
// Accelerator texts of global shortcuts: modifier names and one key joined by "+" ("CmdOrCtrl+Shift+A").
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tesk::app {

// Modifier bits use the X11 core masks, so a parsed accelerator can be grabbed as it is.
enum Modifier : std::uint16_t {
  ModShift = 1 << 0,
  ModControl = 1 << 2,
  ModAlt = 1 << 3,    // Mod1
  ModSuper = 1 << 6,  // Mod4
};

struct Accelerator {
  std::uint16_t modifiers = 0;
  std::uint32_t keysym = 0;  // X11 keysym; letters are lower case

  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Names are matched without regard to letter case. "CmdOrCtrl"/"CommandOrControl" mean Control on this
// platform; the key is a single printable character (any Unicode letter: "Ç", "²"), a function key
// F1..F24, a named key ("Space", "Enter", "ArrowUp", "PageDown", "Plus", ...) or a dead key by its X
// name ("dead_acute", "dead_tilde"). Every key but F1..F24 needs Ctrl, Alt or Super with it. Errors
// are in Portuguese: the settings screen shows them.
Result<Accelerator> parseAccelerator(std::string_view text);

}  // namespace tesk::app
