#include "app/platform/window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScreen>
#include <QWebChannel>
#include <QFileDialog>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

#include "app/platform/portuguese_qt.hpp"
#include "app/platform/application.hpp"
#include "app/platform/asset_scheme.hpp"
#include "app/platform/bridge.hpp"
#include "app/platform/gui_thread.hpp"

namespace tesk::app {

namespace {

// Pages only ever show the embedded front end; any other address goes to the user's browser.
class Page : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    if (url.scheme() == AssetScheme::name) return true;
    if (isMainFrame && (url.scheme() == "http" || url.scheme() == "https" || url.scheme() == "mailto")) {
      openExternally(url);
    }
    return false;
  }

  // The web engine's own chooser names its filter "Accepted types", a text Qt has no Portuguese for.
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles, const QStringList& accepted) override {
    QStringList patterns;
    for (const QString& a : accepted) {
      if (a.startsWith('.')) patterns << "*" + a;
    }
    const QString filter = patterns.isEmpty() ? QString() : "Arquivos aceitos (" + patterns.join(' ') + ")";
    QWidget* parent = QWebEngineView::forPage(this);
    if (mode == FileSelectOpenMultiple) return app::chooseFiles(parent, {.mode = QFileDialog::ExistingFiles, .filters = filter});
    return app::chooseFiles(parent, {.where = oldFiles.value(0), .filters = filter});
  }
};

// path[#fragment] with ?query before its fragment.
QString withQuery(const QString& path, const QString& query) {
  const qsizetype hash = path.indexOf('#');
  return hash < 0 ? path + '?' + query : path.left(hash) + '?' + query + path.mid(hash);
}

}  // namespace

class Window::View : public QWebEngineView {
 public:
  View(Window* owner) : owner_(owner) {}

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (owner_ && owner_->closingHook_ && owner_->closingHook_()) {
      e->ignore();
      return;
    }
    e->accept();
  }
  void changeEvent(QEvent* e) override {
    // Being brought to the front ends any request for attention.
    if (e->type() == QEvent::ActivationChange && isActiveWindow() && owner_) owner_->setAttention(false);
    // The page keeps its keyboard focus (and a text field its blinking caret, a redraw at every
    // blink) only while the window is the active one; it gets it back with the window.
    if (e->type() == QEvent::ActivationChange && owner_ && !owner_->noActivate_) {
      if (!isActiveWindow()) {
        if (QWidget* f = focusWidget()) f->clearFocus();
      } else {
        setFocus(Qt::ActiveWindowFocusReason);
      }
    }
    // A minimised page is hidden to the page too: its timers and animations rest until it is back.
    if (e->type() == QEvent::WindowStateChange && page()) page()->setVisible(isVisible() && !isMinimized());
    QWebEngineView::changeEvent(e);
  }

 public:
  Window* owner_;
};

Window::Window(const WindowOptions& o, QWebEngineProfile* profile, CallRunner& runner,
               std::function<void(Window*)> onDestroyed)
    : name_(o.name), skipTaskbar_(o.skipTaskbar), noActivate_(o.noActivate), alwaysOnTop_(o.alwaysOnTop) {
  auto* view = new View(this);
  view_ = view;
  view->setAttribute(Qt::WA_DeleteOnClose);
  view->setWindowTitle(o.title);

  Qt::WindowFlags flags = Qt::Window;
  if (o.frameless) flags |= Qt::FramelessWindowHint;
  if (o.noActivate) flags |= Qt::WindowDoesNotAcceptFocus;
  view->setWindowFlags(flags);
  if (o.noActivate) view->setAttribute(Qt::WA_ShowWithoutActivating);

  view->resize(o.width, o.height);
  if (o.resizable) {
    if (o.minWidth > 0 || o.minHeight > 0) view->setMinimumSize(o.minWidth, o.minHeight);
    if (o.maxWidth > 0 || o.maxHeight > 0) {
      view->setMaximumSize(o.maxWidth > 0 ? o.maxWidth : QWIDGETSIZE_MAX, o.maxHeight > 0 ? o.maxHeight : QWIDGETSIZE_MAX);
    }
  } else {
    view->setFixedSize(o.width, o.height);
  }
  if (o.position) {
    view->move(*o.position);
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    view->move(area.x() + (area.width() - o.width) / 2, area.y() + (area.height() - o.height) / 2);
  }

  auto* page = new Page(profile, view);
  // Without a compositing manager a translucent window's clear pixels show black: the window is opaque
  // then, and its page (told by ?opaque) fills it without rounded corners.
  const auto x = x11::qtSession();
  const bool transparent = o.background.alpha() == 0 && (!x || x11::compositing(*x));
  QColor background = o.background;
  background.setAlpha(255);
  QString path = o.path;
  if (transparent) {
    view->setAttribute(Qt::WA_TranslucentBackground);
    page->setBackgroundColor(Qt::transparent);
  } else {
    if (o.background.alpha() == 0) path = withQuery(path, QStringLiteral("opaque"));
    page->setBackgroundColor(background);
    QPalette pal = view->palette();
    pal.setColor(QPalette::Window, background);
    view->setPalette(pal);
    view->setAutoFillBackground(true);
  }

  auto* channel = new QWebChannel(page);
  bridge_ = new Bridge(runner, [this] {
    if (view_ && view_->windowHandle()) view_->windowHandle()->startSystemMove();
  }, page);
  channel->registerObject(QStringLiteral("tesk"), bridge_);
  page->setWebChannel(channel);
  view->setPage(page);
  page->load(AssetScheme::urlFor(path));

  QObject::connect(view, &QObject::destroyed, [this, onDestroyed = std::move(onDestroyed)] {
    if (onDestroyed) onDestroyed(this);
  });
  if (!o.hidden) show();
}

Window::~Window() {
  runOnGui([this] {
    if (view_) {
      static_cast<View*>(view_.data())->owner_ = nullptr;
      QObject::disconnect(view_, &QObject::destroyed, nullptr, nullptr);
      delete view_.data();
    }
  });
}

void Window::applyHints() {
  auto s = x11::qtSession();
  if (!s || !view_) return;
  auto id = static_cast<x11::WindowId>(view_->winId());
  x11::setState(*s, id, x11::State::SkipTaskbar, skipTaskbar_);
  x11::setState(*s, id, x11::State::Above, alwaysOnTop_);
}

void Window::show() {
  runOnGui([this] {
    if (!view_) return;
    if (!view_->isVisible()) {
      // Set while unmapped, the hints are in place when the window manager first sees the window.
      applyHints();
      view_->show();
    }
    view_->raise();
    if (!noActivate_) view_->activateWindow();
  });
}

void Window::hide() {
  runOnGui([this] {
    if (view_) view_->hide();
  });
}

void Window::minimise() {
  runOnGui([this] {
    if (view_) view_->showMinimized();
  });
}

void Window::restore() {
  runOnGui([this] {
    if (view_ && view_->isMinimized()) view_->setWindowState(view_->windowState() & ~Qt::WindowMinimized);
  });
}

void Window::focus() {
  runOnGui([this] {
    if (!view_ || noActivate_) return;
    view_->raise();
    view_->activateWindow();
    // Qt's request carries the last user time; an explicit request gets past focus-stealing prevention.
    if (auto s = x11::qtSession(); s && view_->isVisible()) x11::activate(*s, static_cast<x11::WindowId>(view_->winId()));
  });
}

void Window::close() {
  runOnGui([this] {
    if (view_) view_->close();
  });
}

bool Window::isVisible() const {
  return callOnGui<bool>([this] { return view_ && view_->isVisible(); });
}

bool Window::isFocused() const {
  return callOnGui<bool>([this] { return view_ && view_->isActiveWindow(); });
}

bool Window::isMinimised() const {
  return callOnGui<bool>([this] { return view_ && view_->isMinimized(); });
}

bool Window::isClosed() const {
  return callOnGui<bool>([this] { return view_.isNull(); });
}

int Window::height() const {
  return callOnGui<int>([this] { return view_ ? view_->height() : 0; });
}

void Window::move(int x, int y) {
  runOnGui([&] {
    if (view_) view_->move(x, y);
  });
}

void Window::setAlwaysOnTop(bool on) {
  runOnGui([&] {
    alwaysOnTop_ = on;
    if (!view_ || !view_->testAttribute(Qt::WA_WState_Created)) return;
    if (auto s = x11::qtSession()) x11::setState(*s, static_cast<x11::WindowId>(view_->winId()), x11::State::Above, on);
  });
}

void Window::setAttention(bool on) {
  runOnGui([&] {
    if (!view_ || !view_->testAttribute(Qt::WA_WState_Created)) return;
    if (auto s = x11::qtSession()) {
      x11::setState(*s, static_cast<x11::WindowId>(view_->winId()), x11::State::DemandsAttention, on);
    }
  });
}

x11::WindowId Window::nativeId() const {
  return callOnGui<x11::WindowId>([this]() -> x11::WindowId {
    if (!view_ || !view_->testAttribute(Qt::WA_WState_Created)) return 0;
    return static_cast<x11::WindowId>(view_->winId());
  });
}

void Window::assign(const QString& name, const QString& title, const QString& fragment, QPoint position,
                    const QString& contentJson) {
  runOnGui([&] {
    name_ = name;
    if (!view_) return;
    view_->setWindowTitle(title);
    view_->move(position);
    // The page moves to its fragment itself (location.hash), so its address names the call as that
    // of a popup opened for the call would.
    const QString quoted =
        QString::fromUtf8(QJsonDocument(QJsonArray{fragment}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    deliver(QStringLiteral("popup-fragment"),
            QStringLiteral("{\"fragment\":%1,\"content\":%2}").arg(quoted, contentJson.isEmpty() ? "null" : contentJson));
  });
}

void Window::release(const QString& name) {
  runOnGui([&] {
    name_ = name;
    if (!view_) return;
    view_->hide();
    view_->setWindowTitle(QString());
    deliver(QStringLiteral("popup-reset"), QStringLiteral("null"));
  });
}

void Window::setClosingHook(std::function<bool()> keepOpen) {
  runOnGui([&] { closingHook_ = std::move(keepOpen); });
}

void Window::deliver(const QString& name, const QString& payloadJson) {
  if (bridge_) emit bridge_->event(name, payloadJson);
}

bool Window::catchUp(std::function<void()> caughtUp) {
  if (!bridge_ || !bridge_->listening()) return false;  // a page still loading has been sent nothing
  const QString token = QString::number(++catchUps_);  // a JSON number: the event's payload as it is
  bridge_->onCaughtUp([token, caughtUp = std::move(caughtUp)](const QString& answer) {
    if (answer == token) caughtUp();
  });
  deliver(QString::fromUtf8(Bridge::kCatchUpEvent), token);
  return true;
}

QWebEnginePage* Window::page() const { return view_ ? view_->page() : nullptr; }

}  // namespace tesk::app
