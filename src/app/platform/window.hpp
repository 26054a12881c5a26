#pragma once
// A top-level window showing one page of the embedded front end. Every operation may be called from
// any thread (it runs on the GUI thread) and becomes a no-op once the window has closed.
#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QPoint>
#include <QPointer>
#include <QString>

#include "app/platform/x11.hpp"

class QWebEngineProfile;
class QWebEnginePage;
class QWebEngineView;

namespace tesk::app {

class Bridge;
class CallRunner;

struct WindowOptions {
  QString name;
  QString title;
  QString path = "/";  // page address under the front end's root, fragment allowed
  int width = 800;
  int height = 600;
  int minWidth = 0;  // 0: no limit
  int minHeight = 0;
  int maxWidth = 0;
  int maxHeight = 0;
  bool resizable = true;  // false fixes the size
  bool frameless = false;
  QColor background{0x0F, 0x11, 0x17};  // alpha 0 makes the window transparent
  bool alwaysOnTop = false;
  bool hidden = false;
  bool skipTaskbar = false;  // no taskbar button
  bool noActivate = false;   // never takes the focus when shown or clicked
  std::optional<QPoint> position;  // none: centred on the primary screen
};

class Window {
 public:
  // GUI thread only; Application::createWindow is the way to get one.
  Window(const WindowOptions& options, QWebEngineProfile* profile, CallRunner& runner,
         std::function<void(Window*)> onDestroyed);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const QString& name() const { return name_; }

  void show();  // maps the window, raises it and, unless it never activates, gives it the focus
  void hide();
  void minimise();
  void restore();  // from the minimised state
  void focus();
  // Asks the window to close as the user's close command would: the closing hook may keep it open.
  void close();

  bool isVisible() const;
  bool isFocused() const;
  bool isMinimised() const;
  bool isClosed() const;
  int height() const;  // 0 once closed
  void move(int x, int y);  // keeps the size
  void setAlwaysOnTop(bool on);
  // Asks for the user's attention (taskbar flashing) until the window is activated or it is cleared.
  void setAttention(bool on);
  x11::WindowId nativeId() const;  // 0 before the native window exists and after it is gone

  // Gives a window kept loaded and hidden its purpose: name, title, place, and the page's fragment ("#c1"
  // of "/popup.html#c1") with its content (JSON text), handed to the page as the event "popup-fragment"
  // {"fragment", "content"}; nothing is reloaded.
  void assign(const QString& name, const QString& title, const QString& fragment, QPoint position,
              const QString& contentJson);

  // Takes back what assign gave: the window hides, takes the name, and its page is told "popup-reset" to
  // wait for its next purpose as when it was first loaded.
  void release(const QString& name);

  // Runs on the GUI thread when the window is asked to close; returning true keeps it open.
  void setClosingHook(std::function<bool()> keepOpen);

  // Delivers an event to the page (GUI thread).
  void deliver(const QString& name, const QString& payloadJson);
  // GUI thread: asks the page whether it has handled every event delivered so far; caughtUp runs on the GUI
  // thread when it answers. False when there is no page to ask, or it does not listen yet.
  bool catchUp(std::function<void()> caughtUp);
  QWebEnginePage* page() const;  // GUI thread

 private:
  class View;
  void applyHints();

  QString name_;
  bool skipTaskbar_;
  bool noActivate_;
  bool alwaysOnTop_;
  QPointer<QWebEngineView> view_;
  QPointer<Bridge> bridge_;  // owned by the view's page
  std::function<bool()> closingHook_;
  int catchUps_ = 0;
};

}  // namespace tesk::app
