#include "app/platform/tray.hpp"

#include <algorithm>

#include "app/platform/gui_thread.hpp"

namespace tesk::app {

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

void Tray::setIcon(const QString& path) {
  runOnGui([&] { icon_->setIcon(QIcon(path)); });
}

void Tray::setTooltip(const QString& text) {
  runOnGui([&] { icon_->setToolTip(text); });
}

void Tray::setMenu(std::vector<MenuItem> items) {
  runOnGui([&] { replaceMenu(items); });
}

void Tray::set(const QString& iconPath, const QString& tooltip, std::vector<MenuItem> items) {
  runOnGui([&] {
    icon_->setIcon(QIcon(iconPath));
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
    a->setText(item.label);
    a->setEnabled(item.enabled);
    a->setCheckable(item.kind == MenuItem::Kind::Check);
    a->setChecked(item.kind == MenuItem::Kind::Check && item.checked);
  }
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

void Tray::activated(QSystemTrayIcon::ActivationReason reason) {
  std::function<void()> fn;
  if (reason == QSystemTrayIcon::Trigger) fn = onClick_;
  if (reason == QSystemTrayIcon::DoubleClick) fn = onDoubleClick_;
  if (fn) runTask_(std::move(fn));
}

}  // namespace tesk::app
