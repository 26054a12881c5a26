/*
 * Implements the service's Desktop on the Qt Application: most methods forward to app_ with string
 * conversion, and popups are recycled. openPopup fills and shows a hidden, preloaded window from
 * idle_ when one waits, and otherwise builds a new one. The handle it returns gives the window
 * back through putBack on close. putBack keeps up to kIdlePopups waiting, and preparePopupAfter
 * refills the pool on the GUI thread after a delay. idle_ is guarded by idleMu_, and foreground
 * queries and activation go through the GUI thread over X11.
 */
#include "app/service/qt_desktop.hpp"

#include <QTimer>

#include <atomic>
#include <functional>
#include <utility>

#include "app/platform/global_shortcuts.hpp"
#include "app/platform/gui_thread.hpp"
#include "app/platform/notifier.hpp"
#include "app/platform/tray.hpp"
#include "app/platform/x11.hpp"

namespace tesk::app {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// One window as the service sees it. With `giveBack`, closing hands the window to it instead of closing it,
// and from then on the handle acts as that of a closed window.
class QtWindowHandle final : public WindowHandle {
 public:
  using GiveBack = std::function<void(std::shared_ptr<Window>)>;
  explicit QtWindowHandle(std::shared_ptr<Window> w, GiveBack giveBack = nullptr)
      : w_(std::move(w)), giveBack_(std::move(giveBack)) {}
  void show() override { if (auto* w = live()) w->show(); }
  void hide() override { if (auto* w = live()) w->hide(); }
  void minimise() override { if (auto* w = live()) w->minimise(); }
  void restore() override { if (auto* w = live()) w->restore(); }
  void focus() override { if (auto* w = live()) w->focus(); }
  void close() override {
    // A plain handle closes the window. A recycling handle hands it back only once: the atomic
    // flag turns any later close, from any thread, into a no-op.
    if (!giveBack_) return w_->close();
    if (!givenBack_.exchange(true)) giveBack_(w_);
  }
  bool isVisible() const override { return live() && w_->isVisible(); }
  bool isFocused() const override { return live() && w_->isFocused(); }
  int height() const override { return live() ? w_->height() : 0; }
  void move(int x, int y) override { if (auto* w = live()) w->move(x, y); }
  void setAlwaysOnTop(bool on) override { if (auto* w = live()) w->setAlwaysOnTop(on); }
  void setAttention(bool on) override { if (auto* w = live()) w->setAttention(on); }
  NativeWindow nativeId() const override { return live() ? w_->nativeId() : 0; }

 private:
  // Once the window is given back, every call sees no window: actions do nothing and queries
  // report false or 0. This way a popup reused for another call cannot be moved or hidden through
  // the old handle.
  Window* live() const { return givenBack_ ? nullptr : w_.get(); }

  std::shared_ptr<Window> w_;
  GiveBack giveBack_;
  std::atomic<bool> givenBack_{false};
};

}  // namespace

// Null gives null. The handle has no giveBack, so close() ends the window for good.
std::shared_ptr<WindowHandle> windowHandle(std::shared_ptr<Window> window) {
  if (!window) return nullptr;
  return std::make_shared<QtWindowHandle>(std::move(window));
}

void QtDesktop::emitEvent(std::string_view name, const Json& payload) { app_.emitEvent(name, payload); }

void QtDesktop::runTask(std::function<void()> fn) { app_.runTask(std::move(fn)); }

// The timer is set on the GUI thread with the application as its context. When it fires, fn is
// passed to runTask and does not run on the GUI thread itself.
void QtDesktop::runAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  postToGui([this, delay, fn = std::move(fn)] {
    QTimer::singleShot(delay, QCoreApplication::instance(), [this, fn] { app_.runTask(fn); });
  });
}

void QtDesktop::quit() { app_.quit(); }

std::shared_ptr<Window> QtDesktop::createPopup(const PopupSpec& spec, bool hidden) {
  WindowOptions o;
  o.name = q(spec.name);
  o.title = q(spec.title);
  o.path = q(spec.path);
  // Size, minimum and maximum are all the fixed popup size, so the window cannot be resized either
  // way.
  o.width = o.minWidth = o.maxWidth = kPopupWidth;
  o.height = o.minHeight = o.maxHeight = kPopupHeight;
  o.resizable = false;
  o.frameless = true;
  o.alwaysOnTop = true;
  o.background = QColor(0, 0, 0, 0);
  o.skipTaskbar = true;
  // Together with skipTaskbar and alwaysOnTop, this keeps a popup above other windows and out of
  // the taskbar; the window is asked not to take activation.
  o.noActivate = true;
  o.position = QPoint(spec.position.x, spec.position.y);
  o.hidden = hidden;
  return app_.createWindow(o);
}

namespace {
constexpr auto kIdleName = "popup-spare";
// Two ringing calls at once are rare, three rarer still: two popups kept serve both without a new page.
constexpr std::size_t kIdlePopups = 2;
}  // namespace

void QtDesktop::preparePopupAfter(std::chrono::milliseconds delay) {
  postToGui([this, delay] {
    QTimer::singleShot(delay, QCoreApplication::instance(), [this] {
      std::lock_guard lock(idleMu_);
      // On the GUI thread: asking whether a window has closed does not wait.
      std::erase_if(idle_, [](const auto& w) { return w->isClosed(); });
      // Nothing is made when a spare already waits or the application is quitting, so this path
      // keeps at most one spare; putBack is what can raise the pool to kIdlePopups.
      if (!idle_.empty() || app_.quitting()) return;
      // Made hidden at (0, 0) with no fragment in its path; assign later gives it the call's name,
      // title, fragment, position and content.
      idle_.push_back(createPopup({kIdleName, "", "/popup.html", {0, 0}}, true));
    });
  });
}

// Takes from the front until it finds a window still open, dropping closed ones. isClosed is asked
// after the lock is released.
std::shared_ptr<Window> QtDesktop::takeIdlePopup() {
  for (;;) {
    std::shared_ptr<Window> w;
    {
      std::lock_guard lock(idleMu_);
      if (idle_.empty()) return nullptr;
      w = std::move(idle_.front());
      idle_.pop_front();
    }
    if (!w->isClosed()) return w;
  }
}

void QtDesktop::putBack(std::shared_ptr<Window> popup) {
  // A window that is already closed is simply dropped.
  if (popup->isClosed()) return;
  bool keep = !app_.quitting();
  {
    std::lock_guard lock(idleMu_);
    // The window is kept only while the application is not quitting and fewer than kIdlePopups
    // wait; otherwise it is closed.
    keep = keep && idle_.size() < kIdlePopups;
  }
  if (!keep) {
    popup->close();
    return;
  }
  // Told to wait before anyone can take it: nothing given to it later is undone.
  popup->release(kIdleName);
  std::lock_guard lock(idleMu_);
  idle_.push_back(std::move(popup));
}

std::shared_ptr<WindowHandle> QtDesktop::openPopup(const PopupSpec& spec) {
  std::shared_ptr<Window> w = takeIdlePopup();
  // Reuse needs a '#' in the path, since only the part from '#' on is passed to assign:
  // "/popup.html#abc" gives "#abc". Without a '#', any idle window taken is closed and a new popup
  // is built from the full spec.
  const auto hash = spec.path.find('#');
  if (w && hash != std::string::npos) {
    w->assign(q(spec.name), q(spec.title), q(spec.path.substr(hash)), QPoint(spec.position.x, spec.position.y),
              q(spec.content.dump()));
    w->show();
  } else {
    if (w) w->close();
    // Not hidden: a freshly made popup appears at once.
    w = createPopup(spec, false);
  }
  // The next one is made once this one is on screen, not while it is being shown.
  preparePopupAfter(std::chrono::milliseconds(1500));
  // The give-back closure captures this, so the handle must not outlive this QtDesktop.
  return std::make_shared<QtWindowHandle>(std::move(w),
                                          [this](std::shared_ptr<Window> popup) { putBack(std::move(popup)); });
}

std::optional<Rect> QtDesktop::primaryWorkArea() {
  auto r = app_.primaryWorkArea();
  if (!r) return std::nullopt;
  return Rect{r->x(), r->y(), r->width(), r->height()};
}

NativeWindow QtDesktop::foregroundWindow() {
  // The X11 session is fetched on the GUI thread, and this call waits for it. Without a session
  // the answer is 0, which keepForeground treats as no window to give focus back to.
  auto s = callOnGui<std::optional<x11::Session>>([] { return x11::qtSession(); });
  return s ? x11::activeWindow(*s) : 0;
}

void QtDesktop::activateWindow(NativeWindow w) {
  // Posted to the GUI thread without waiting. Without an X11 session this does nothing.
  runOnGui([w] {
    if (auto s = x11::qtSession()) x11::activate(*s, w);
  });
}

void QtDesktop::setTray(TrayView view) {
  std::vector<MenuItem> items;
  // The view is taken by value, and each entry is visited by non-const reference, so its onClick
  // can be moved into the menu item.
  for (TrayMenuEntry& e : view.menu) {
    switch (e.kind) {
      case TrayMenuEntry::Kind::Separator: items.push_back(MenuItem::separator()); break;
      case TrayMenuEntry::Kind::Check: items.push_back(MenuItem::check(q(e.label), e.checked, std::move(e.onClick))); break;
      case TrayMenuEntry::Kind::Action:
        items.push_back(MenuItem::action(q(e.label), std::move(e.onClick), e.enabled));
        break;
    }
  }
  app_.tray().set(q(view.picture), q(view.tooltip), std::move(items));
}

Error QtDesktop::addShortcut(const std::string& accelerator, std::function<void()> action) {
  GlobalShortcuts* s = app_.shortcuts();
  // Without a shortcut service, adding and removing both return an error. registerShortcuts
  // records that error as the reason the shortcut is inactive.
  if (!s) return fail("atalhos globais indisponíveis");
  return s->add(accelerator, std::move(action));
}

Error QtDesktop::removeShortcut(const std::string& accelerator) {
  GlobalShortcuts* s = app_.shortcuts();
  if (!s) return fail("atalhos globais indisponíveis");
  return s->remove(accelerator);
}

std::string QtDesktop::openFileDialog(const std::string& title, const std::string& dir, const std::string& filters) {
  return app_.openFileDialog(q(title), q(dir), q(filters)).toStdString();
}

std::string QtDesktop::saveFileDialog(const std::string& title, const std::string& path, const std::string& filters) {
  return app_.saveFileDialog(q(title), q(path), q(filters)).toStdString();
}

std::string QtDesktop::folderDialog(const std::string& title, const std::string& dir) {
  return app_.folderDialog(q(title), q(dir)).toStdString();
}

std::string QtDesktop::clipboardText() { return app_.clipboardText().toStdString(); }

bool QtDesktop::openPath(const std::string& path) { return app_.openPath(q(path)); }

Error DBusNotifications::send(const std::string& id, const std::string& title, const std::string& body) {
  return notifier_.send(q(id), q(title), q(body));
}

}  // namespace tesk::app
