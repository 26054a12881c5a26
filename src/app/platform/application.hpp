#pragma once
// The desktop application: Qt's application object, the web view profile, the windows, the worker
// pool that serves bound methods and tasks, events to every page, the single-instance hand-over,
// tray, notifications, global shortcuts, dialogs and clipboard.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QRect>
#include <QStringList>
#include <QThreadPool>

#include "app/platform/bound_methods.hpp"
#include "app/platform/bridge.hpp"
#include "app/platform/single_instance.hpp"
#include "app/platform/window.hpp"

class QUrl;
class QWebEngineProfile;
class QSocketNotifier;

namespace tesk::app {

class GlobalShortcuts;
class Notifier;
class Tray;

struct AppOptions {
  QString name = "Morlind Tesk";  // shown to the user (notifications, dialogs)
  QString iconPath;               // resource path of the application icon
  QString webRoot = ":/frontend";  // resource folder served as "/"
  QString instanceId;             // fixed reverse-domain identifier; empty: no single-instance lock
  QString instanceDir;            // empty: SingleInstance::defaultDir()
  // A program that takes over from an instance that is ending (a restart for an update) tries the lock
  // again for this long before it hands its arguments over; zero: hands over at once.
  std::chrono::milliseconds takeOverWait{0};
  // Each runs on a worker thread.
  std::function<void(const Handover&)> onSecondInstance;
  std::function<void()> onStarted;   // once, when the main loop has started
  // Once, after the main loop has ended, while the GUI thread still serves other threads and every page is
  // still open (it may send them events); then the pages take in what was sent, and close.
  std::function<void()> onShutdown;
  // On the GUI thread, once, as quitting begins, whatever began it (quit(), a signal, the last window's end).
  std::function<void()> onQuitting;
  // A quit signal that the GUI thread has not begun to serve after this long (it is stuck, in the web engine
  // or elsewhere) is served without it: onShutdown on a thread of its own, then the process ends with 0.
  std::chrono::milliseconds unansweredQuitLimit{10000};
  // A quit that has begun and not ended after this long ends the process with status 1, whoever runs the
  // shutdown; so does a quit signal that comes while the shutdown runs.
  std::chrono::milliseconds hungQuitLimit{90000};
};

class Application {
 public:
  // Process-wide settings that must precede the application object (URL scheme, web view flags).
  static void prepareProcess();

  Application(int& argc, char** argv, AppOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Takes the single-instance lock. Returns the exit status when this process must end now (a later
  // instance that handed its arguments over: 0; a failed hand-over: 1), nothing for the running one.
  std::optional<int> claimInstance(const QStringList& args);

  BoundMethods& methods() { return methods_; }

  // Any thread. Names are unique among open windows; an open window of that name is returned as it is.
  std::shared_ptr<Window> createWindow(const WindowOptions& options);
  std::shared_ptr<Window> window(const QString& name) const;

  // Any thread: the payload is encoded on the caller's thread and delivered to every page in order.
  void emitEvent(std::string_view name, const Json& payload);

  // Any thread: runs fn on the worker pool (never the GUI thread).
  void runTask(std::function<void()> fn);

  // Any thread: begins quitting (no hand-over is taken from here on, the windows hide) and ends the main
  // loop; run() then shuts down and closes every window (closing hooks run). Returns once begun.
  void quit();
  bool quitting() const;

  // Runs the main loop; returns its exit status after the shutdown handler (whichever thread ran it) and all
  // tasks have finished.
  int run();

  std::optional<QRect> primaryWorkArea() const;

  Tray& tray();
  Notifier& notifier();
  GlobalShortcuts* shortcuts();  // null when not running on X11

  // Dialogs wait for the user; each returns the empty text when cancelled. filters: "Áudio (*.wav *.mp3)".
  QString openFileDialog(const QString& title, const QString& dir, const QString& filters);
  QString saveFileDialog(const QString& title, const QString& suggestedPath, const QString& filters);
  QString folderDialog(const QString& title, const QString& dir);
  QString clipboardText();
  void setClipboardText(const QString& text);
  bool openPath(const QString& path);  // the desktop's handler for a file or folder

  QWebEngineProfile* profile();  // GUI thread; created on first use

 private:
  void windowGone(Window* w);
  void speakBrazilianPortuguese();
  void installSignalHandlers();
  void startQuitWatchdog();
  // GUI thread: what every way of quitting does first.
  void beginQuit();
  // Pumps events until done() holds or limit has passed (never, for milliseconds::max()); false when it had to
  // give up.
  bool waitPumpingEvents(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Lets every open page take in the events sent so far, within limit.
  void letPagesCatchUp(std::chrono::milliseconds limit);
  QWidget* dialogParent() const;

  AppOptions opts_;
  std::unique_ptr<QApplication> qapp_;
  BoundMethods methods_;
  QThreadPool* pool_;  // outlives the application object if a task never returns
  CallRunner runner_;
  std::unique_ptr<SingleInstance> instance_;
  QWebEngineProfile* profile_ = nullptr;
  std::vector<std::shared_ptr<Window>> windows_;  // GUI thread
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  QSocketNotifier* signalNotifier_ = nullptr;
  std::atomic<bool> quitting_{false};
};

// Hands a file, folder or web address to the desktop's handler (xdg-open) as a process of its own that
// inherits none of our descriptors; false when it could not be started.
bool openExternally(const QUrl& url);

}  // namespace tesk::app
