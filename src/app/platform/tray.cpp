#include "app/platform/tray.hpp"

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
  auto* menu = new QMenu();
  for (MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::Separator) {
      menu->addSeparator();
      continue;
    }
    QAction* a = menu->addAction(item.label);
    a->setEnabled(item.enabled);
    if (item.kind == MenuItem::Kind::Check) {
      a->setCheckable(true);
      a->setChecked(item.checked);
    }
    if (item.onClick) {
      QObject::connect(a, &QAction::triggered, a, [this, fn = std::move(item.onClick)](bool checked) {
        runTask_([fn, checked] { fn(checked); });
      });
    }
  }
  icon_->setContextMenu(menu);
  // The old menu may be the one that is open right now; let it finish its event first.
  if (menu_) menu_->deleteLater();
  menu_ = menu;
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
