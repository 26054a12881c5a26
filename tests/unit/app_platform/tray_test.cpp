#include "app/platform/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QPointer>
#include <QScreen>
#include <gtest/gtest.h>

#include <set>

#include "qt_app.hpp"

using namespace tesk::app;

TEST(Tray, MenuIsBuiltFromItemsAndRebuiltForAnotherShape) {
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

  // Another shape rebuilds the items; the new handlers answer.
  tray.setMenu({MenuItem::action("Sair", [&](bool) { clicks.push_back("quit"); })});
  ASSERT_EQ(menu->actions().size(), 1);
  tasks.clear();
  menu->actions()[0]->trigger();
  for (auto& t : tasks) t();
  EXPECT_EQ(clicks.back(), "quit");
}

TEST(Tray, AMenuOpenInTheUsersHandStaysOpenThroughARefreshAndTakesItsNewState) {
  qtApp();
  std::vector<std::function<void()>> tasks;
  Tray tray([&](Tray::Task t) { tasks.push_back(std::move(t)); });
  std::vector<std::string> clicks;
  auto items = [&](const QString& status, bool dnd, std::string tag) {
    return std::vector<MenuItem>{
        MenuItem::action(status, {}, false),
        MenuItem::separator(),
        MenuItem::check("Não perturbe", dnd, [&clicks, tag](bool) { clicks.push_back("dnd " + tag); }),
        MenuItem::action("Sair", [&clicks, tag](bool) { clicks.push_back("quit " + tag); }),
    };
  };
  tray.setMenu(items("Conectando…", false, "old"));
  QPointer<QMenu> menu = tray.menu();
  menu->popup(QPoint(10, 10));
  menu->setActiveAction(menu->actions()[3]);
  ASSERT_TRUE(pumpUntil([&] { return menu->isVisible(); }));

  tray.setMenu(items("Disponível", true, "new"));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  ASSERT_FALSE(menu.isNull());
  EXPECT_EQ(tray.menu(), menu.data());
  EXPECT_TRUE(menu->isVisible());
  EXPECT_EQ(menu->activeAction(), menu->actions()[3]) << "the item picked by the keyboard stays picked";
  EXPECT_EQ(menu->actions()[0]->text(), "Disponível");
  EXPECT_TRUE(menu->actions()[2]->isChecked());

  // What the open menu does is what the latest refresh said.
  menu->actions()[3]->trigger();
  for (auto& t : tasks) t();
  EXPECT_EQ(clicks, (std::vector<std::string>{"quit new"}));
  menu->hide();
}

// A refresh that makes the open menu wider (a long status in its first line) keeps it on the screen, and a
// very long line is cut with its whole text in the tooltip.
TEST(Tray, AnOpenMenuThatGrowsStaysOnTheScreen) {
  qtApp();
  Tray tray([](Tray::Task t) { t(); });
  auto items = [](const QString& status) {
    return std::vector<MenuItem>{MenuItem::action("Morlind Tesk — " + status, {}, false), MenuItem::separator(),
                                 MenuItem::action("Sair", [](bool) {})};
  };
  tray.setMenu(items("Disponível"));
  QPointer<QMenu> menu = tray.menu();
  const QRect area = menu->screen()->availableGeometry();
  // Opened against the right edge, as a tray at the top right opens it.
  menu->popup(QPoint(area.right() + 1 - menu->sizeHint().width(), area.top()));
  ASSERT_TRUE(pumpUntil([&] { return menu->isVisible(); }));

  const QString longStatus = "Sem registro: o certificado TLS do servidor não vem de uma autoridade que este computador "
                             "conheça (autoassinado ou de uma CA própria) — nova tentativa em 60s";
  for (const QString& status : {QString("Sem registro: servidor não respondeu — nova tentativa em 3s"), longStatus}) {
    tray.setMenu(items(status));
    QCoreApplication::processEvents();
    EXPECT_TRUE(area.contains(menu->geometry())) << status.toStdString() << ": menu at "
                                                 << menu->geometry().x() << "," << menu->geometry().y() << " "
                                                 << menu->geometry().width() << "x" << menu->geometry().height()
                                                 << ", screen " << area.width() << "x" << area.height();
  }
  QAction* title = menu->actions()[0];
  EXPECT_TRUE(title->text().endsWith(QChar(0x2026))) << title->text().toStdString();
  EXPECT_EQ(title->toolTip(), "Morlind Tesk — " + longStatus);
  menu->hide();
}

// The tray's picture changes with every call (ringing, busy, available). Qt keeps each size it draws an
// icon at in its pixmap cache under that icon's key, up to 10 MB: a picture shown again must be the icon
// shown before, whose drawings the cache holds, not a new one whose drawings are added again.
TEST(Tray, APictureShownAgainIsTheIconShownBefore) {
  qtApp();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QStringList pictures;
  for (const auto& [name, colour] : {std::pair{"online", Qt::green}, std::pair{"busy", Qt::yellow}}) {
    QImage picture(32, 32, QImage::Format_ARGB32);
    picture.fill(colour);
    pictures << dir.filePath(QString(name) + ".png");
    ASSERT_TRUE(picture.save(pictures.back()));
  }
  Tray tray([](Tray::Task t) { t(); });
  std::set<qint64> icons;
  for (int call = 0; call < 20; ++call) {
    for (const QString& p : pictures) {
      tray.setIcon(p);
      icons.insert(tray.icon().cacheKey());
    }
  }
  EXPECT_EQ(icons.size(), 2u) << "icons made for 2 pictures shown 20 times each";
}
