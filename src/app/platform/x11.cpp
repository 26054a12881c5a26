/*
 * Implements the EWMH hints over the xcb connection that Qt already holds. qtSession finds that
 * connection and the first screen's root, and every other function takes the resulting Session.
 * Each call interns its atoms anew and waits for the server's replies, so every helper costs round
 * trips to the server. State changes go through setState, which either messages the window manager
 * through the root (mapped window) or rewrites _NET_WM_STATE itself (unmapped window). Both paths
 * flush, so the request is sent at once.
 */
#include "app/platform/x11.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <xcb/xcb.h>

namespace tesk::app::x11 {

namespace {

// xcb hands replies over as malloc'd memory the caller must free; this alias frees them when the
// pointer leaves scope.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  // only_if_exists is 0, so the server creates the atom if it is new; a failed reply gives
  // XCB_ATOM_NONE.
  auto r = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Every enumerator has its case; the trailing return only covers a State value outside the
// enumeration.
const char* stateName(State s) {
  switch (s) {
    case State::SkipTaskbar: return "_NET_WM_STATE_SKIP_TASKBAR";
    case State::Above: return "_NET_WM_STATE_ABOVE";
    case State::DemandsAttention: return "_NET_WM_STATE_DEMANDS_ATTENTION";
  }
  return "";
}

std::vector<xcb_atom_t> states(xcb_connection_t* c, WindowId w, xcb_atom_t netWmState) {
  // The length argument counts 32-bit units, so this asks for at most 1024 atoms.
  auto r = own(xcb_get_property_reply(c, xcb_get_property(c, 0, w, netWmState, XCB_ATOM_ATOM, 0, 1024), nullptr));
  // A window without the property answers with type NONE and, like any reply of another format,
  // gives an empty list.
  if (!r || r->format != 32 || r->type != XCB_ATOM_ATOM) return {};
  auto* data = static_cast<xcb_atom_t*>(xcb_get_property_value(r.get()));
  // The value length is in bytes, so dividing by 4 gives the atom count.
  return {data, data + xcb_get_property_value_length(r.get()) / 4};
}

bool mapped(xcb_connection_t* c, WindowId w) {
  auto r = own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
  // Any state but unmapped counts, so a mapped but unviewable window still goes through the window
  // manager; a failed reply counts as unmapped.
  return r && r->map_state != XCB_MAP_STATE_UNMAPPED;
}

// EWMH requests go to the root with both substructure masks so the window manager receives them;
// unused data words stay zero from the value-initialised event.
void sendToRoot(const Session& s, WindowId w, xcb_atom_t type, std::initializer_list<uint32_t> data) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = type;
  std::copy(data.begin(), data.end(), ev.data.data32);
  xcb_send_event(s.conn, 0, s.root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
}

}  // namespace

std::optional<Session> qtSession() {
  auto* x = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x || !x->connection()) return std::nullopt;
  xcb_connection_t* c = x->connection();
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return std::nullopt;
  return Session{c, screen->root};
}

void setState(const Session& s, WindowId w, State state, bool on) {
  if (!s.conn || !w) return;
  xcb_atom_t netWmState = atom(s.conn, "_NET_WM_STATE");
  xcb_atom_t a = atom(s.conn, stateName(state));
  // A managed window's state belongs to the window manager, so the change is asked for by message:
  // action, the property, no second property, source 1 (application). Turning Above on sends {1,
  // ABOVE atom, 0, 1, 0}.
  if (mapped(s.conn, w)) {
    constexpr uint32_t remove = 0, add = 1, fromApplication = 1;
    sendToRoot(s, w, netWmState, {on ? add : remove, a, 0, fromApplication, 0});
  } else {
    // Before mapping, the whole list is read, the atom added once or removed, and written back, so
    // other states set earlier survive and no duplicate appears.
    auto list = states(s.conn, w, netWmState);
    auto it = std::find(list.begin(), list.end(), a);
    if (on && it == list.end()) list.push_back(a);
    if (!on && it != list.end()) list.erase(it);
    xcb_change_property(s.conn, XCB_PROP_MODE_REPLACE, w, netWmState, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(list.size()), list.data());
  }
  xcb_flush(s.conn);
}

bool hasState(const Session& s, WindowId w, State state) {
  if (!s.conn || !w) return false;
  // Reads the property, so on a mapped window it shows what the window manager last wrote, not a
  // request still pending.
  auto list = states(s.conn, w, atom(s.conn, "_NET_WM_STATE"));
  return std::find(list.begin(), list.end(), atom(s.conn, stateName(state))) != list.end();
}

WindowId activeWindow(const Session& s) {
  if (!s.conn) return 0;
  xcb_atom_t a = atom(s.conn, "_NET_ACTIVE_WINDOW");
  auto r = own(xcb_get_property_reply(s.conn, xcb_get_property(s.conn, 0, s.root, a, XCB_ATOM_WINDOW, 0, 1), nullptr));
  // A missing property or one shorter than one window id gives 0.
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return 0;
  return *static_cast<WindowId*>(xcb_get_property_value(r.get()));
}

void activate(const Session& s, WindowId w) {
  if (!s.conn || !w) return;
  // Source "pager": the request comes on the user's behalf, so focus-stealing prevention lets it through.
  constexpr uint32_t fromPager = 2;
  // The third word names the window active now, as the requester's active window; the timestamp is
  // XCB_CURRENT_TIME.
  sendToRoot(s, w, atom(s.conn, "_NET_ACTIVE_WINDOW"), {fromPager, XCB_CURRENT_TIME, activeWindow(s), 0, 0});
  xcb_flush(s.conn);
}

bool compositing(const Session& s) {
  // The manager of screen n owns the selection _NET_WM_CM_Sn.
  int n = 0;
  // Counts the screens before this session's root: the second screen's root gives n = 1 and the
  // selection _NET_WM_CM_S1.
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(s.conn)); it.rem && it.data->root != s.root; ++n) {
    xcb_screen_next(&it);
  }
  const std::string name = "_NET_WM_CM_S" + std::to_string(n);
  auto r = own(
      xcb_get_selection_owner_reply(s.conn, xcb_get_selection_owner(s.conn, atom(s.conn, name.c_str())), nullptr));
  return r && r->owner != XCB_NONE;
}

}  // namespace tesk::app::x11
