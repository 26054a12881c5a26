#include "app/platform/global_shortcuts.hpp"

#include <cstdlib>
#include <memory>

#include <QByteArray>

#include <xcb/xcb.h>

#include "app/platform/accelerator.hpp"

namespace tesk::app {

namespace {

constexpr std::uint32_t numLockKeysym = 0xff7f;
constexpr std::uint16_t fallbackNumLockMask = XCB_MOD_MASK_2;

template <typename T>
std::unique_ptr<T, decltype(&std::free)> own(T* p) {
  return {p, &std::free};
}

}  // namespace

GlobalShortcuts::GlobalShortcuts(x11::Session session, std::function<void(Action)> runAction)
    : s_(session), runAction_(std::move(runAction)) {}

GlobalShortcuts::~GlobalShortcuts() {
  std::lock_guard lock(mu_);
  for (const auto& [grab, action] : actions_) ungrab(grab);
  if (s_.conn) xcb_flush(s_.conn);
}

std::uint8_t GlobalShortcuts::keycodeFor(std::uint32_t keysym) const {
  const xcb_setup_t* setup = xcb_get_setup(s_.conn);
  const std::uint8_t first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto r = own(xcb_get_keyboard_mapping_reply(s_.conn, xcb_get_keyboard_mapping(s_.conn, first, count), nullptr));
  if (!r || r->keysyms_per_keycode == 0) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  const int per = r->keysyms_per_keycode;
  for (int k = 0; k < count; ++k) {
    for (int col = 0; col < per; ++col) {
      if (syms[k * per + col] == keysym) return static_cast<std::uint8_t>(first + k);
    }
  }
  return 0;
}

// NumLock is whichever modifier the keyboard map binds the Num_Lock key to (usually Mod2).
std::uint16_t GlobalShortcuts::numLockMask() const {
  std::uint8_t numLock = keycodeFor(numLockKeysym);
  if (numLock == 0) return fallbackNumLockMask;
  auto r = own(xcb_get_modifier_mapping_reply(s_.conn, xcb_get_modifier_mapping(s_.conn), nullptr));
  if (!r) return fallbackNumLockMask;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r.get());
  const int per = r->keycodes_per_modifier;
  for (int mod = 0; mod < 8; ++mod) {
    for (int i = 0; i < per; ++i) {
      if (codes[mod * per + i] == numLock) return static_cast<std::uint16_t>(1 << mod);
    }
  }
  return fallbackNumLockMask;
}

std::vector<std::uint16_t> GlobalShortcuts::lockVariants() const {
  const std::uint16_t num = numLockMask_;
  return {0, XCB_MOD_MASK_LOCK, num, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num)};
}

void GlobalShortcuts::ungrab(const Grab& g) const {
  if (!s_.conn) return;
  for (std::uint16_t extra : lockVariants()) {
    xcb_ungrab_key(s_.conn, g.keycode, s_.root, static_cast<std::uint16_t>(g.modifiers | extra));
  }
}

// Returns once the server has processed everything sent so far, so a released key is free for others.
void GlobalShortcuts::sync() const {
  std::free(xcb_get_input_focus_reply(s_.conn, xcb_get_input_focus(s_.conn), nullptr));
}

Error GlobalShortcuts::add(const std::string& accelerator, Action action) {
  Result<Accelerator> acc = parseAccelerator(accelerator);
  if (!acc) return acc.error();
  if (!s_.conn) return fail("global shortcuts need an X11 session");
  std::lock_guard lock(mu_);
  // The keyboard map may have changed since the last registration.
  numLockMask_ = numLockMask();
  const std::uint8_t keycode = keycodeFor(acc->keysym);
  if (keycode == 0) return fail("no key on this keyboard for " + accelerator);
  const Grab grab{keycode, acc->modifiers};
  if (actions_.contains(grab) || byText_.contains(accelerator)) return fail(accelerator + " is already registered");

  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint16_t extra : lockVariants()) {
    cookies.push_back(xcb_grab_key_checked(s_.conn, 1, s_.root, static_cast<std::uint16_t>(grab.modifiers | extra),
                                           keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  bool refused = false;
  for (auto cookie : cookies) {
    if (auto err = own(xcb_request_check(s_.conn, cookie))) refused = true;
  }
  if (refused) {
    // Release the variants that did succeed; the server ignores ungrabs of grabs we do not hold.
    ungrab(grab);
    sync();
    return fail(accelerator + " is held by another program");
  }
  actions_[grab] = std::move(action);
  byText_[accelerator] = grab;
  return {};
}

Error GlobalShortcuts::remove(const std::string& accelerator) {
  std::lock_guard lock(mu_);
  auto it = byText_.find(accelerator);
  if (it == byText_.end()) return fail(accelerator + " is not registered");
  ungrab(it->second);
  sync();
  actions_.erase(it->second);
  byText_.erase(it);
  return {};
}

bool GlobalShortcuts::handleEvent(const void* xcbEvent) {
  const auto* ev = static_cast<const xcb_generic_event_t*>(xcbEvent);
  if ((ev->response_type & 0x7f) != XCB_KEY_PRESS) return false;
  const auto* key = static_cast<const xcb_key_press_event_t*>(xcbEvent);
  Action action;
  {
    std::lock_guard lock(mu_);
    if (actions_.empty() || key->event != s_.root) return false;
    const auto ignored = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLockMask_);
    // Only the modifiers an accelerator can name take part in the match (not the mouse buttons).
    constexpr std::uint16_t named = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
    const Grab grab{key->detail, static_cast<std::uint16_t>(key->state & named & ~ignored)};
    auto it = actions_.find(grab);
    if (it == actions_.end()) return false;
    action = it->second;
  }
  if (runAction_) runAction_(std::move(action));
  return true;
}

bool GlobalShortcuts::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != QByteArrayLiteral("xcb_generic_event_t")) return false;
  return handleEvent(message);
}

}  // namespace tesk::app
