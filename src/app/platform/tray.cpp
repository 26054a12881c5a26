#include "app/platform/tray.hpp"

#include <algorithm>

#include <QFontMetrics>
#include <QScreen>

#include "app/platform/gui_thread.hpp"

namespace tesk::app {

namespace {

// The widest an item's text is drawn: a status with a long cause would make the menu as wide as the screen.
constexpr int kMaxLabelWidth = 380;

// An open menu whose items grew keeps its top-left corner: it is moved back inside its screen.
void keepOnScreen(QMenu& menu) {
  QScreen* screen = menu.screen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QSize size = menu.sizeHint();
  if (menu.size() != size) menu.resize(size);
  QPoint at = menu.pos();
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
  if (at != menu.pos()) menu.move(at);
}

}  // namespace

Tray::Tray(std::function<void(Task)> runTask) : runTask_(std::move(runTask)) {
  runOnGui([this] {
    icon_ = new QSystemTrayIcon();
    QObject::connect(icon_, &QSystemTrayIcon::activated, icon_,
                     [this](QSystemTrayIcon::ActivationReason r) { activated(r); });
  });
}

Tray::~Tray() {
  runOnGui([this] {
    delete icon_;
    delete menu_.data();
  });
}

const QIcon& Tray::iconFor(const QString& path) {
  auto it = icons_.find(path);
  if (it == icons_.end()) it = icons_.emplace(path, QIcon(path)).first;
  return it->second;
}

void Tray::setIcon(const QString& path) {
  runOnGui([&] { icon_->setIcon(iconFor(path)); });
}

void Tray::setTooltip(const QString& text) {
  runOnGui([&] { icon_->setToolTip(text); });
}

void Tray::setMenu(std::vector<MenuItem> items) {
  runOnGui([&] { replaceMenu(items); });
}

void Tray::set(const QString& iconPath, const QString& tooltip, std::vector<MenuItem> items) {
  runOnGui([&] {
    icon_->setIcon(iconFor(iconPath));
    icon_->setToolTip(tooltip);
    replaceMenu(items);
  });
}

void Tray::replaceMenu(std::vector<MenuItem>& items) {
  // One menu, updated in place: a menu the user has open stays open through a refresh (a call's
  // state, the registration) with the item under the pointer or the keyboard still picked. Only a
  // change in its shape rebuilds its items.
  if (!menu_) {
    menu_ = new QMenu();
    icon_->setContextMenu(menu_);
  }
  QList<QAction*> actions = menu_->actions();
  const bool sameShape = actions.size() == static_cast<qsizetype>(items.size()) &&
                         std::equal(items.begin(), items.end(), actions.begin(), [](const MenuItem& item, QAction* a) {
                           return a->isSeparator() == (item.kind == MenuItem::Kind::Separator);
                         });
  if (!sameShape) {
    menu_->clear();
    actions.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      QAction* a = items[i].kind == MenuItem::Kind::Separator ? menu_->addSeparator() : menu_->addAction(QString());
      QObject::connect(a, &QAction::triggered, a, [this, i](bool checked) {
        if (i < handlers_.size() && handlers_[i]) runTask_([fn = handlers_[i], checked] { fn(checked); });
      });
      actions.push_back(a);
    }
  }
  handlers_.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    MenuItem& item = items[i];
    QAction* a = actions[static_cast<qsizetype>(i)];
    handlers_.push_back(std::move(item.onClick));
    if (item.kind == MenuItem::Kind::Separator) continue;
    // The whole text stays in the item's tooltip.
    const QString shown = QFontMetrics(menu_->font()).elidedText(item.label, Qt::ElideRight, kMaxLabelWidth);
    a->setText(shown);
    a->setToolTip(shown == item.label ? QString() : item.label);
    a->setEnabled(item.enabled);
    a->setCheckable(item.kind == MenuItem::Kind::Check);
    a->setChecked(item.kind == MenuItem::Kind::Check && item.checked);
  }
  menu_->setToolTipsVisible(true);
  if (menu_->isVisible()) keepOnScreen(*menu_);
}

void Tray::setClickHandlers(std::function<void()> onClick, std::function<void()> onDoubleClick) {
  runOnGui([&] {
    onClick_ = std::move(onClick);
    onDoubleClick_ = std::move(onDoubleClick);
  });
}

void Tray::show() {
  runOnGui([this] { icon_->show(); });
}

QMenu* Tray::menu() const { return menu_.data(); }

QIcon Tray::icon() const { return icon_->icon(); }

void Tray::activated(QSystemTrayIcon::ActivationReason reason) {
  std::function<void()> fn;
  if (reason == QSystemTrayIcon::Trigger) fn = onClick_;
  if (reason == QSystemTrayIcon::DoubleClick) fn = onDoubleClick_;
  if (fn) runTask_(std::move(fn));
}

}  // namespace tesk::app
