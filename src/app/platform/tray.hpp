#pragma once
// The notification-area icon and its menu. The menu is described as a whole list of items each time;
// item and click handlers run through the runner the owner gives (a task of their own).
#include <functional>
#include <map>
#include <vector>

#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

namespace tesk::app {

struct MenuItem {
  enum class Kind { Action, Check, Separator };
  Kind kind = Kind::Action;
  QString label;
  bool enabled = true;
  bool checked = false;                  // Check items only
  std::function<void(bool checked)> onClick;  // gets the new state for Check items

  static MenuItem action(QString label, std::function<void(bool)> onClick, bool enabled = true) {
    return {Kind::Action, std::move(label), enabled, false, std::move(onClick)};
  }
  static MenuItem check(QString label, bool checked, std::function<void(bool)> onClick) {
    return {Kind::Check, std::move(label), true, checked, std::move(onClick)};
  }
  static MenuItem separator() { return {Kind::Separator, {}, true, false, {}}; }
};

class Tray {
 public:
  using Task = std::function<void()>;
  explicit Tray(std::function<void(Task)> runTask);
  ~Tray();

  // All of these may be called from any thread.
  void setIcon(const QString& path);
  void setTooltip(const QString& text);
  void setMenu(std::vector<MenuItem> items);
  // Picture, tooltip and menu in one step on the GUI thread: nobody sees a mix of two states.
  void set(const QString& iconPath, const QString& tooltip, std::vector<MenuItem> items);
  void setClickHandlers(std::function<void()> onClick, std::function<void()> onDoubleClick);
  void show();

  // The menu as currently built (GUI thread); for checks of what the user would see.
  QMenu* menu() const;
  QIcon icon() const;  // GUI thread; the picture as currently shown

 private:
  void replaceMenu(std::vector<MenuItem>& items);  // GUI thread
  const QIcon& iconFor(const QString& path);       // GUI thread
  void activated(QSystemTrayIcon::ActivationReason reason);

  std::function<void(Task)> runTask_;
  QSystemTrayIcon* icon_ = nullptr;
  // One icon per picture file for the program's life. Qt caches every size an icon is drawn at under the
  // icon's own key, up to 10 MB: an icon made anew at every change of state (each call) would add its
  // drawings to that cache every time instead of finding them there.
  std::map<QString, QIcon> icons_;
  QPointer<QMenu> menu_;
  std::vector<std::function<void(bool)>> handlers_;  // by the position of the menu's item
  std::function<void()> onClick_;
  std::function<void()> onDoubleClick_;
};

}  // namespace tesk::app
