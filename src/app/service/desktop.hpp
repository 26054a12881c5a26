#pragma once
// What the service needs of the desktop: windows, events to the pages, tasks and timers, the tray,
// global shortcuts, notifications, dialogs and the clipboard. The program's implementation sits on
// Qt (qt_desktop.hpp); tests give a recording stand-in.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/bound_methods.hpp"
#include "base/error.hpp"

namespace tesk::app {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The X11 id of a native window; 0 for none.
using NativeWindow = std::uint32_t;

// One top-level window. Callable from any thread; every operation does nothing once it is gone.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimise() = 0;
  virtual void restore() = 0;
  virtual void focus() = 0;
  virtual void close() = 0;
  virtual bool isVisible() const = 0;
  virtual bool isFocused() const = 0;
  virtual int height() const = 0;  // 0 once gone
  virtual void move(int x, int y) = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  virtual void setAttention(bool on) = 0;  // taskbar flashing until the window is activated
  virtual NativeWindow nativeId() const = 0;
};

// An incoming-call popup: the fixed look (380 x 150, frameless, on top, transparent, no taskbar
// button, never activated) is the desktop's; the service gives what varies.
struct PopupSpec {
  std::string name;   // "popup-c1"
  std::string title;  // "Chamada de Ana (100)"
  std::string path;   // "/popup.html#c1"
  Point position;
  Json content;  // what PopupInfo answers for the call: a page kept ready is filled without asking
};

inline constexpr int kPopupWidth = 380;
inline constexpr int kPopupHeight = 150;

struct TrayMenuEntry {
  enum class Kind { Action, Check, Separator };
  Kind kind = Kind::Action;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::function<void(bool checked)> onClick;  // runs on a task of its own; gets a check box's new state
};

struct TrayView {
  std::string picture;  // resource path of the picture
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Delivers an event to every page, in emission order.
  virtual void emitEvent(std::string_view name, const Json& payload) = 0;
  // Runs fn on a worker thread (never the GUI thread).
  virtual void runTask(std::function<void()> fn) = 0;
  // Runs fn once after the delay, on a worker thread.
  virtual void runAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Closes every window (closing hooks see the quit) and ends the main loop.
  virtual void quit() = 0;

  virtual std::shared_ptr<WindowHandle> openPopup(const PopupSpec& spec) = 0;
  virtual std::optional<Rect> primaryWorkArea() = 0;
  virtual NativeWindow foregroundWindow() = 0;
  virtual void activateWindow(NativeWindow w) = 0;

  virtual void setTray(TrayView view) = 0;

  // Fails on an invalid text, a text registered already and a key that another program holds.
  virtual Error addShortcut(const std::string& accelerator, std::function<void()> action) = 0;
  virtual Error removeShortcut(const std::string& accelerator) = 0;

  // Dialogs wait for the user and give the empty text when cancelled.
  virtual std::string openFileDialog(const std::string& title, const std::string& dir, const std::string& filters) = 0;
  virtual std::string saveFileDialog(const std::string& title, const std::string& path, const std::string& filters) = 0;
  virtual std::string folderDialog(const std::string& title, const std::string& dir) = 0;
  virtual std::string clipboardText() = 0;
  virtual bool openPath(const std::string& path) = 0;
};

// Desktop notifications (identifier, title, body); a failure is an error value.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual Error send(const std::string& id, const std::string& title, const std::string& body) = 0;
};

}  // namespace tesk::app
