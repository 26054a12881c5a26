/*
 * Checks that PortugueseQtTexts, installed as a Qt translator under a Brazilian default locale,
 * gives Portuguese for the listed web-engine menu and file-chooser texts and passes other contexts
 * through. It also checks that speakPortuguese makes a non-native file dialog show size, date and
 * kind in Brazilian form, with the size and date columns sized to their contents. The Brazilian
 * fixture sets the locale and installs the translator when built, and undoes both when destroyed,
 * so each test ends with the C locale and no translator left installed.
 */
#include "app/platform/portuguese_qt.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLocale>
#include <QTemporaryDir>
#include <QTreeView>

#include "qt_app.hpp"

using tesk::app::PortugueseQtTexts;

namespace {
struct Brazilian {
  PortugueseQtTexts texts;
  Brazilian() {
    qtApp();
    QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
    QCoreApplication::installTranslator(&texts);
  }
  ~Brazilian() {
    QCoreApplication::removeTranslator(&texts);
    QLocale::setDefault(QLocale::c());
  }
};
}  // namespace

// The web engine's menu of a text field and the file chooser's folder type, as Qt asks for them.
TEST(PortugueseQt, TheTextsDebianLacksArePortuguese) {
  Brazilian pt;
  const struct {
    const char* context;
    const char* english;
    const char* want;
  } cases[] = {
      {"RenderViewContextMenuQt", "Undo", "Desfazer"},     {"RenderViewContextMenuQt", "Redo", "Refazer"},
      {"RenderViewContextMenuQt", "Cut", "Recortar"},      {"RenderViewContextMenuQt", "Copy", "Copiar"},
      {"RenderViewContextMenuQt", "Paste", "Colar"},       {"RenderViewContextMenuQt", "Select all", "Selecionar tudo"},
      {"RenderViewContextMenuQt", "Paste and match style", "Colar sem formatação"},
      {"QAbstractFileIconProvider", "Folder", "Pasta"},
      {"SomethingElse", "Paste", "Paste"},  // other contexts are left to Qt's own translations
  };
  // QCoreApplication::translate returns the source text when no installed translator answers, so
  // the "SomethingElse" case expects "Paste" unchanged.
  for (const auto& c : cases) EXPECT_EQ(QCoreApplication::translate(c.context, c.english).toStdString(), c.want) << c.english;
}

// A file's size and date read as in Brazil whatever the session's language, in columns wide enough for them.
TEST(PortugueseQt, FileChooserColumnsSpeakPortuguese) {
  Brazilian pt;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile file(dir.filePath("gravação.wav"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // 108 bytes stays under a kilobyte, so the size column is expected to read in bytes.
  file.write(QByteArray(108, 'x'));
  file.close();
  const QDateTime stamp(QDate(2026, 12, 15), QTime(5, 0));
  // The file is reopened to set its modification time to a fixed stamp, so the date column has a
  // known value: 15 December 2026 at 05:00 reads day first, "15/12/2026 05:00".
  ASSERT_TRUE(file.open(QIODevice::ReadWrite) && file.setFileTime(stamp, QFileDevice::FileModificationTime));
  file.close();
  QDir(dir.path()).mkdir("Pasta nova");

  QFileDialog dialog(nullptr, "Escolher", dir.path());
  // Qt's own widget dialog is forced so that its child tree view, named "treeView", exists to be
  // inspected.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  tesk::app::speakPortuguese(dialog);
  dialog.show();
  auto* tree = dialog.findChild<QTreeView*>("treeView");
  ASSERT_TRUE(tree);
  QAbstractItemModel* model = tree->model();
  auto row = [&](const QString& name) -> int {
    const QModelIndex root = tree->rootIndex();
    for (int r = 0; r < model->rowCount(root); ++r) {
      if (model->index(r, 0, root).data().toString() == name) return r;
    }
    return -1;
  };
  // The dialog's model lists the folder as events arrive, so the loop is pumped until both the
  // file and the new folder show up.
  ASSERT_TRUE(pumpUntil([&] { return row("gravação.wav") >= 0 && row("Pasta nova") >= 0; }));
  const QModelIndex root = tree->rootIndex();
  const int f = row("gravação.wav");
  // In this model column 1 holds the size, column 2 the kind and column 3 the modification date.
  EXPECT_EQ(model->index(f, 1, root).data().toString().toStdString(), "108 bytes");
  EXPECT_EQ(model->index(f, 3, root).data().toString().toStdString(), "15/12/2026 05:00");
  EXPECT_EQ(model->index(row("Pasta nova"), 2, root).data().toString().toStdString(), "Pasta");
  EXPECT_EQ(tree->header()->sectionResizeMode(1), QHeaderView::ResizeToContents);
  EXPECT_EQ(tree->header()->sectionResizeMode(3), QHeaderView::ResizeToContents);
  dialog.close();
}
