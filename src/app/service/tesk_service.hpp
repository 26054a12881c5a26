#pragma once
// The one service object of the program: it holds the store, the audio engine, the phone core and
// the desktop's objects, turns phone events into window reactions and events for the pages, and
// serves the methods the pages call as "main.TeskService.<Method>".
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/bound_methods.hpp"
#include "app/service/call_view.hpp"
#include "app/service/core_link.hpp"
#include "app/service/desktop.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/settings.hpp"
#include "config/store.hpp"

namespace tesk::audio {
class Engine;
}
namespace tesk::phone {
class Phone;
}

namespace tesk::app {

inline constexpr const char* kAppVersion = "2.0.6";
inline constexpr const char* kProductName = "Morlind Tesk";

class Autostart;
struct UpdateState;  // the self-updater's state (app/update)

// The registration status as the phone core last reported it; empty until the first report.
struct StatusView {
  std::string state;
  std::string text;
};

// How long the popups wait before laying themselves out again, and when the focus keeper looks.
inline constexpr std::chrono::milliseconds kPopupRelayout{300};
inline constexpr std::chrono::milliseconds kFocusChecks[] = {std::chrono::milliseconds(150), std::chrono::milliseconds(400),
                                                             std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};

class TeskService {
 public:
  struct Parts {
    config::Store* store = nullptr;
    audio::Engine* audio = nullptr;        // the live engine (bound methods use it); may be null in tests
    NotificationService* notifier = nullptr;
    Autostart* autostart = nullptr;        // start-with-system entry; null: not supported
    Clock* clock = &systemClock();         // the focus keeper's waits
    std::string programPath;               // named by the link handler entry; empty: none written
  };
  explicit TeskService(Parts parts);
  ~TeskService();
  TeskService(const TeskService&) = delete;
  TeskService& operator=(const TeskService&) = delete;

  // Start-up wiring, in this order, before the main loop runs. Phone events are dropped until the
  // desktop is set.
  void setPhone(phone::Phone* phone, CoreLink* core);
  void setDesktop(Desktop* desktop, std::shared_ptr<WindowHandle> mainWindow);

  // Registers every bound method on the methods table (kMethodPrefix + "<Method>").
  void bind(BoundMethods& methods);
  static constexpr const char* kMethodPrefix = "main.TeskService.";

  // --- Handlers the desktop calls.
  void onStarted();  // on a task of its own
  void onLaunchedWithURL(const std::string& url);
  void onSecondInstance(const std::vector<std::string>& args);
  void onTrayClick() { toggleMain(); }
  void onTrayDoubleClick() { showMain(""); }
  // True when the close is cancelled (the window hides to the tray instead).
  bool onMainWindowClosing();
  void onAppShutdown();

  // The phone core's event sink; runs on the emitting thread.
  void onPhoneEvent(const std::string& name, const Json& payload);

  // --- Main window and popups.
  void showMain(const std::string& view);
  void toggleMain();
  void dial(const std::string& target);
  void openPopup(const Json& callInfo);
  bool closePopup(const std::string& id);
  void placePopups();
  Point popupPos(int offset, int height);
  void notify(const std::string& title, const std::string& body);
  void refreshTray();

  // --- Settings and their application.
  config::Settings GetSettings();
  config::Outcome SetSettings(const Json& patch);
  config::Outcome ResetSettings(const std::string& section);
  void afterSettings(const Json& marker, const config::Settings& settings);
  void applyAppSettings(const config::Settings& settings);
  void setAutostart(bool want);
  void adoptAutostartState();

  // --- Window and quit operations.
  void ShowMain();
  void HideMain();
  void MinimiseMain();
  void CloseMain();
  void Quit();

  // --- Pending dial and popups as the pages see them.
  std::string PendingDial();
  Result<Json> PopupInfo(const std::string& id);
  void PopupAction(const std::string& action, const std::string& id);

  // --- Self-update (app/update).
  void initUpdater();
  Result<Json> CheckUpdate();
  Result<Json> InstallUpdate();

  // Test views of the guarded state.
  StatusView lastStatus() const;
  bool isQuitting() const;
  // The self-updater sets it before it restarts the program and clears it when the restart fails.
  void setQuitting(bool on);
  std::vector<std::string> popupIds() const;
  std::vector<std::string> activeShortcuts() const;
  // Shortcut texts of the settings that could not be registered, with the reason (Portuguese).
  std::map<std::string, std::string> inactiveShortcuts() const;
  // The command line's dial target, kept before any page can ask for it.
  void setPendingDial(const std::string& target);

 private:
  void keepForeground(NativeWindow previous, std::shared_ptr<WindowHandle> popup);
  // The app section without the start-with-system task, and that task.
  void applyAppSection(const config::App& app);
  void startAutostartTask(bool want);
  void registerShortcuts(const config::App& app);
  void bindShellMethods(BoundMethods& methods);
  // The methods the pages use for devices, tones, files, clipboard and the log (ui_methods.cpp).
  void bindUiMethods(BoundMethods& methods);
  // Tells the page about a settings file that start-up could not read (lifecycle.cpp).
  void tellUnreadableSettings();

 public:
  // Fields. Those set at start-up never change afterwards and are read without a lock.
  Desktop* app = nullptr;
  std::shared_ptr<WindowHandle> main;
  config::Store* const store;
  audio::Engine* const audio;
  phone::Phone* phone = nullptr;
  CoreLink* core = nullptr;  // the shell's own face of phone and audio
  NotificationService* const notifier;
  Autostart* const autostart;
  Clock& clock;
  const std::string programPath;

 private:
  // Set once app and main are in place: the phone core's threads may emit before that.
  std::atomic<bool> desktopReady_{false};

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::shared_ptr<WindowHandle>> popups_;
  std::map<std::string, Json> popupInfo_;
  std::vector<std::string> popupOrder_;
  StatusView status_;
  bool quitting_ = false;
  std::string pendingDial_;
  bool startNoticesTold_ = false;

  mutable std::mutex shortcutsMu_;  // one application of the app section's shortcuts at a time
  std::vector<std::string> shortcuts_;
  std::map<std::string, std::string> inactiveShortcuts_;
  std::mutex autostartMu_;

 public:
  std::shared_ptr<UpdateState> upd;  // created by initUpdater
};

}  // namespace tesk::app
