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
constexpr std::uint32_t level3ShiftKeysym = 0xfe03;  // AltGr
constexpr std::uint16_t fallbackLevel3Mask = XCB_MOD_MASK_5;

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

// The key that types the keysym with the fewest modifiers: a plain key wins over Shift, Shift over AltGr.
GlobalShortcuts::KeyPlace GlobalShortcuts::placeOf(std::uint32_t keysym) const {
  const xcb_setup_t* setup = xcb_get_setup(s_.conn);
  const std::uint8_t first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto r = own(xcb_get_keyboard_mapping_reply(s_.conn, xcb_get_keyboard_mapping(s_.conn, first, count), nullptr));
  if (!r || r->keysyms_per_keycode == 0) return {};
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  const int per = r->keysyms_per_keycode;
  // Columns 2 and 3 repeat the first two for a second group; 4 and 5 are the third and fourth level.
  for (int col : {0, 1, 4, 5, 2, 3}) {
    if (col >= per) continue;
    for (int k = 0; k < count; ++k) {
      if (syms[k * per + col] == keysym) return {static_cast<std::uint8_t>(first + k), col};
    }
  }
  return {};
}

// The modifier bit the keyboard map binds a modifier key to (NumLock usually Mod2, AltGr Mod5).
std::uint16_t GlobalShortcuts::modifierMaskOf(std::uint32_t keysym, std::uint16_t fallback) const {
  std::uint8_t key = keycodeFor(keysym);
  if (key == 0) return fallback;
  auto r = own(xcb_get_modifier_mapping_reply(s_.conn, xcb_get_modifier_mapping(s_.conn), nullptr));
  if (!r) return fallback;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r.get());
  const int per = r->keycodes_per_modifier;
  for (int mod = 0; mod < 8; ++mod) {
    for (int i = 0; i < per; ++i) {
      if (codes[mod * per + i] == key) return static_cast<std::uint16_t>(1 << mod);
    }
  }
  return fallback;
}

std::uint16_t GlobalShortcuts::numLockMask() const { return modifierMaskOf(numLockKeysym, fallbackNumLockMask); }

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
  if (!s_.conn) return fail("atalhos globais precisam de uma sessão X11");
  std::lock_guard lock(mu_);
  // The keyboard map may have changed since the last registration.
  numLockMask_ = numLockMask();
  level3Mask_ = modifierMaskOf(level3ShiftKeysym, fallbackLevel3Mask);
  const KeyPlace place = placeOf(acc->keysym);
  if (place.keycode == 0) return fail("nenhuma tecla deste teclado digita " + accelerator);
  // A character typed with Shift or AltGr ("+", "²") is grabbed with the modifiers that type it.
  std::uint16_t modifiers = acc->modifiers;
  if (place.column == 1 || place.column == 3 || place.column == 5) modifiers |= XCB_MOD_MASK_SHIFT;
  if (place.column >= 4) modifiers |= level3Mask_;
  const Grab grab{place.keycode, modifiers};
  if (actions_.contains(grab) || byText_.contains(accelerator)) return fail(accelerator + " já está registrado");

  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint16_t extra : lockVariants()) {
    cookies.push_back(xcb_grab_key_checked(s_.conn, 1, s_.root, static_cast<std::uint16_t>(grab.modifiers | extra),
                                           grab.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  bool refused = false;
  for (auto cookie : cookies) {
    if (auto err = own(xcb_request_check(s_.conn, cookie))) refused = true;
  }
  if (refused) {
    // Release the variants that did succeed; the server ignores ungrabs of grabs we do not hold.
    ungrab(grab);
    sync();
    return fail(accelerator + " está em uso por outro programa");
  }
  actions_[grab] = std::move(action);
  byText_[accelerator] = grab;
  return {};
}

Error GlobalShortcuts::remove(const std::string& accelerator) {
  std::lock_guard lock(mu_);
  auto it = byText_.find(accelerator);
  if (it == byText_.end()) return fail(accelerator + " não está registrado");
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
    const auto named =
        static_cast<std::uint16_t>(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4 | level3Mask_);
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
