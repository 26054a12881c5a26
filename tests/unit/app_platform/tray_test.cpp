#include "app/platform/tray.hpp"

#include <QAction>
#include <QApplication>
#include <gtest/gtest.h>

#include "qt_app.hpp"

using namespace tesk::app;

TEST(Tray, MenuIsBuiltFromItemsAndReplacedAsAWhole) {
  qtApp();
  std::vector<std::function<void()>> tasks;
  Tray tray([&](Tray::Task t) { tasks.push_back(std::move(t)); });
  std::vector<std::string> clicks;
  tray.setMenu({
      MenuItem::action("Abrir", [&](bool) { clicks.push_back("open"); }),
      MenuItem::action("Desconectado", {}, false),
      MenuItem::separator(),
      MenuItem::check("Não perturbe", true, [&](bool on) { clicks.push_back(on ? "dnd on" : "dnd off"); }),
      MenuItem::action("Sair", [&](bool) { clicks.push_back("quit"); }),
  });
  QMenu* menu = tray.menu();
  ASSERT_NE(menu, nullptr);
  auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 5);
  EXPECT_EQ(actions[0]->text(), "Abrir");
  EXPECT_TRUE(actions[0]->isEnabled());
  EXPECT_FALSE(actions[1]->isEnabled());
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_TRUE(actions[3]->isCheckable());
  EXPECT_TRUE(actions[3]->isChecked());
  EXPECT_FALSE(actions[0]->isCheckable());

  // A click runs its handler as a task, not inside the menu's own event handling.
  actions[3]->trigger();
  actions[0]->trigger();
  EXPECT_TRUE(clicks.empty());
  for (auto& t : tasks) t();
  EXPECT_EQ(clicks, (std::vector<std::string>{"dnd off", "open"}));

  QPointer<QMenu> old = menu;
  tray.setMenu({MenuItem::action("Sair", {})});
  ASSERT_NE(tray.menu(), old.data());
  ASSERT_EQ(tray.menu()->actions().size(), 1);
  // The replaced menu goes away once control is back in the event loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old.isNull());
}
