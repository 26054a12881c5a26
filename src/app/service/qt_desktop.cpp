#include "app/service/qt_desktop.hpp"

#include <QTimer>

#include <utility>

#include "app/platform/global_shortcuts.hpp"
#include "app/platform/gui_thread.hpp"
#include "app/platform/notifier.hpp"
#include "app/platform/tray.hpp"
#include "app/platform/x11.hpp"

namespace tesk::app {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

class QtWindowHandle final : public WindowHandle {
 public:
  explicit QtWindowHandle(std::shared_ptr<Window> w) : w_(std::move(w)) {}
  void show() override { w_->show(); }
  void hide() override { w_->hide(); }
  void minimise() override { w_->minimise(); }
  void restore() override { w_->restore(); }
  void focus() override { w_->focus(); }
  void close() override { w_->close(); }
  bool isVisible() const override { return w_->isVisible(); }
  bool isFocused() const override { return w_->isFocused(); }
  int height() const override { return w_->height(); }
  void move(int x, int y) override { w_->move(x, y); }
  void setAlwaysOnTop(bool on) override { w_->setAlwaysOnTop(on); }
  void setAttention(bool on) override { w_->setAttention(on); }
  NativeWindow nativeId() const override { return w_->nativeId(); }

 private:
  std::shared_ptr<Window> w_;
};

}  // namespace

std::shared_ptr<WindowHandle> windowHandle(std::shared_ptr<Window> window) {
  if (!window) return nullptr;
  return std::make_shared<QtWindowHandle>(std::move(window));
}

void QtDesktop::emitEvent(std::string_view name, const Json& payload) { app_.emitEvent(name, payload); }

void QtDesktop::runTask(std::function<void()> fn) { app_.runTask(std::move(fn)); }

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
  o.width = o.minWidth = o.maxWidth = kPopupWidth;
  o.height = o.minHeight = o.maxHeight = kPopupHeight;
  o.resizable = false;
  o.frameless = true;
  o.alwaysOnTop = true;
  o.background = QColor(0, 0, 0, 0);
  o.skipTaskbar = true;
  o.noActivate = true;
  o.position = QPoint(spec.position.x, spec.position.y);
  o.hidden = hidden;
  return app_.createWindow(o);
}

void QtDesktop::preparePopupAfter(std::chrono::milliseconds delay) {
  postToGui([this, delay] {
    QTimer::singleShot(delay, QCoreApplication::instance(), [this] {
      std::lock_guard lock(spareMu_);
      if (spare_ && !spare_->isClosed()) return;
      spare_ = createPopup({"popup-spare", "", "/popup.html", {0, 0}}, true);
    });
  });
}

std::shared_ptr<WindowHandle> QtDesktop::openPopup(const PopupSpec& spec) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard lock(spareMu_);
    w = std::exchange(spare_, nullptr);
  }
  const auto hash = spec.path.find('#');
  if (w && !w->isClosed() && hash != std::string::npos) {
    w->assign(q(spec.name), q(spec.title), q(spec.path.substr(hash)), QPoint(spec.position.x, spec.position.y),
              q(spec.content.dump()));
    w->show();
  } else {
    if (w) w->close();
    w = createPopup(spec, false);
  }
  // The next one is made once this one is on screen, not while it is being shown.
  preparePopupAfter(std::chrono::milliseconds(1500));
  return windowHandle(std::move(w));
}

std::optional<Rect> QtDesktop::primaryWorkArea() {
  auto r = app_.primaryWorkArea();
  if (!r) return std::nullopt;
  return Rect{r->x(), r->y(), r->width(), r->height()};
}

NativeWindow QtDesktop::foregroundWindow() {
  auto s = callOnGui<std::optional<x11::Session>>([] { return x11::qtSession(); });
  return s ? x11::activeWindow(*s) : 0;
}

void QtDesktop::activateWindow(NativeWindow w) {
  runOnGui([w] {
    if (auto s = x11::qtSession()) x11::activate(*s, w);
  });
}

void QtDesktop::setTray(TrayView view) {
  std::vector<MenuItem> items;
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
