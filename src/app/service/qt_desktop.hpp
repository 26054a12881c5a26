#pragma once
// The desktop the service drives, on the Qt platform layer.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "app/platform/application.hpp"
#include "app/service/desktop.hpp"

namespace tesk::app {

class Notifier;

// A platform window as the service sees it.
std::shared_ptr<WindowHandle> windowHandle(std::shared_ptr<Window> window);

class QtDesktop final : public Desktop {
 public:
  explicit QtDesktop(Application& app) : app_(app) {}

  // Loads a popup page in a hidden window after the delay, unless one waits already, so that the next
  // incoming call only has to fill it and show it (a window and its page take far longer to make than to
  // show).
  void preparePopupAfter(std::chrono::milliseconds delay);

  void emitEvent(std::string_view name, const Json& payload) override;
  void runTask(std::function<void()> fn) override;
  void runAfter(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void quit() override;
  std::shared_ptr<WindowHandle> openPopup(const PopupSpec& spec) override;
  std::optional<Rect> primaryWorkArea() override;
  NativeWindow foregroundWindow() override;
  void activateWindow(NativeWindow w) override;
  void setTray(TrayView view) override;
  Error addShortcut(const std::string& accelerator, std::function<void()> action) override;
  Error removeShortcut(const std::string& accelerator) override;
  std::string openFileDialog(const std::string& title, const std::string& dir, const std::string& filters) override;
  std::string saveFileDialog(const std::string& title, const std::string& path, const std::string& filters) override;
  std::string folderDialog(const std::string& title, const std::string& dir) override;
  std::string clipboardText() override;
  bool openPath(const std::string& path) override;

 private:
  std::shared_ptr<Window> createPopup(const PopupSpec& spec, bool hidden);
  std::shared_ptr<Window> takeIdlePopup();  // null when none waits
  // A popup whose call has ended waits hidden for a later call, or goes when enough wait already: every
  // page made and dropped leaves some memory behind in the web engine.
  void putBack(std::shared_ptr<Window> popup);

  Application& app_;
  std::mutex idleMu_;  // never held while waiting for the GUI thread
  std::deque<std::shared_ptr<Window>> idle_;  // popups loaded and hidden, the longest waiting first
};

// Desktop notifications through the session bus.
class DBusNotifications final : public NotificationService {
 public:
  explicit DBusNotifications(Notifier& notifier) : notifier_(notifier) {}
  Error send(const std::string& id, const std::string& title, const std::string& body) override;

 private:
  Notifier& notifier_;
};

}  // namespace tesk::app
