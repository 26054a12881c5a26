#pragma once
// Qt's own texts in Brazilian Portuguese where Debian's translations have none: the web engine's context menu
// of the pages' text fields, and the file chooser's type of a folder (Qt 6 asks under a context the shipped
// translations do not have yet). Qt's file choosers: Portuguese dates and sizes in columns wide enough for them.
#include <QFileDialog>
#include <QString>
#include <QTranslator>

namespace tesk::app {

class PortugueseQtTexts final : public QTranslator {
 public:
  using QTranslator::QTranslator;
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                    int n = -1) const override;
};

struct FileChoice {
  QFileDialog::FileMode mode = QFileDialog::ExistingFile;
  QFileDialog::AcceptMode accept = QFileDialog::AcceptOpen;
  QString title, where, filters;
};

// Portuguese size and date columns, as wide as what they hold, for a chooser that Qt draws itself.
void speakPortuguese(QFileDialog& dialog);

// The files chosen, none when the user cancelled.
QStringList chooseFiles(QWidget* parent, const FileChoice& choice);

}  // namespace tesk::app
