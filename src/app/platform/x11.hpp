#pragma once
// The few X11 window-manager hints the shell needs (EWMH): skip taskbar, above, demands attention,
// and reading or asking for the active window. Everything is a no-op when X11 is not in use.
#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace tesk::app::x11 {

using WindowId = std::uint32_t;

struct Session {
  xcb_connection_t* conn = nullptr;
  WindowId root = 0;
};

// The connection of the running Qt application when it runs on X11.
std::optional<Session> qtSession();

enum class State { SkipTaskbar, Above, DemandsAttention };

// On a mapped window this asks the window manager; on an unmapped one it edits the property that the
// window manager reads when the window is mapped.
void setState(const Session& s, WindowId w, State state, bool on);
bool hasState(const Session& s, WindowId w, State state);

WindowId activeWindow(const Session& s);
void activate(const Session& s, WindowId w);

// Whether a compositing manager runs on the screen: without one, a window's alpha is not blended and its
// transparent pixels show black.
bool compositing(const Session& s);

}  // namespace tesk::app::x11
