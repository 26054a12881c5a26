#pragma once
// System-wide keyboard shortcuts on X11: key grabs on the root window and a native event filter that
// turns the grabbed presses into actions.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <QAbstractNativeEventFilter>

#include "app/platform/x11.hpp"
#include "base/error.hpp"

namespace tesk::app {

class GlobalShortcuts : public QAbstractNativeEventFilter {
 public:
  using Action = std::function<void()>;
  // runAction decides where an action runs (the shell gives each press a task of its own).
  GlobalShortcuts(x11::Session session, std::function<void(Action)> runAction);
  ~GlobalShortcuts() override;

  // Grabs the accelerator in every CapsLock/NumLock variant. Fails on an invalid text, a key already
  // registered here (under any spelling) and a key that another program holds.
  Error add(const std::string& accelerator, Action action);
  // Releases a registered accelerator text; unknown texts are an error.
  Error remove(const std::string& accelerator);

  // Feeds one X event; true when it was a press of a registered shortcut.
  bool handleEvent(const void* xcbEvent);
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  struct Grab {
    std::uint8_t keycode = 0;
    std::uint16_t modifiers = 0;
    friend auto operator<=>(const Grab&, const Grab&) = default;
  };
  struct KeyPlace {
    std::uint8_t keycode = 0;
    int column = 0;  // of the core keyboard map: 0 plain, 1 Shift, 4 AltGr, 5 AltGr+Shift
  };
  KeyPlace placeOf(std::uint32_t keysym) const;
  std::uint8_t keycodeFor(std::uint32_t keysym) const { return placeOf(keysym).keycode; }
  std::uint16_t modifierMaskOf(std::uint32_t keysym, std::uint16_t fallback) const;
  std::uint16_t numLockMask() const;
  std::vector<std::uint16_t> lockVariants() const;
  void ungrab(const Grab& g) const;
  void sync() const;

  x11::Session s_;
  std::function<void(Action)> runAction_;
  mutable std::mutex mu_;
  std::uint16_t numLockMask_ = 0x10;  // Mod2 until the keyboard map has been read
  std::uint16_t level3Mask_ = 0x80;   // AltGr: Mod5 until the keyboard map has been read
  std::map<Grab, Action> actions_;
  std::map<std::string, Grab> byText_;
};

}  // namespace tesk::app
