/*
 * Offers Portuguese for a fixed set of Qt texts through a translator that looks up the exact
 * context and English text in a table, and adapts file choosers so their size and date columns
 * follow the default locale and fit their contents. chooseFiles builds a dialog from a FileChoice,
 * applies speakPortuguese before exec, and returns the chosen paths. The translator and the
 * chooser helpers share no state.
 */
#include "app/platform/portuguese_qt.hpp"

#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QTreeView>
#include <cstring>

namespace tesk::app {

namespace {

// One entry of the table; context and English text must match byte for byte.
struct Text {
  const char* context;
  const char* english;
  const char* portuguese;
};

// Searched in order and the first match wins, so a later duplicate of a context and English pair
// never takes effect.
constexpr Text kTexts[] = {
    {"RenderViewContextMenuQt", "Undo", "Desfazer"},
    {"RenderViewContextMenuQt", "Redo", "Refazer"},
    {"RenderViewContextMenuQt", "Cut", "Recortar"},
    {"RenderViewContextMenuQt", "Copy", "Copiar"},
    {"RenderViewContextMenuQt", "Paste", "Colar"},
    {"RenderViewContextMenuQt", "Paste and match style", "Colar sem formatação"},
    {"RenderViewContextMenuQt", "Select all", "Selecionar tudo"},
    {"RenderViewContextMenuQt", "Back", "Voltar"},
    {"RenderViewContextMenuQt", "Forward", "Avançar"},
    {"RenderViewContextMenuQt", "Reload", "Recarregar"},
    {"RenderViewContextMenuQt", "Copy link address", "Copiar endereço do link"},
    {"RenderViewContextMenuQt", "Copy image", "Copiar imagem"},
    {"RenderViewContextMenuQt", "Copy image address", "Copiar endereço da imagem"},
    {"RenderViewContextMenuQt", "Save page", "Salvar página"},
    {"RenderViewContextMenuQt", "View page source", "Ver código-fonte da página"},
    {"RenderViewContextMenuQt", "Inspect", "Inspecionar"},
    {"QAbstractFileIconProvider", "Folder", "Pasta"},
    {"QAbstractFileIconProvider", "Drive", "Unidade"},
    {"QAbstractFileIconProvider", "File", "Arquivo"},
};

// The chooser's size and date columns in the program's language: the file model writes them in the session's.
class PortugueseFileColumns final : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  // Only the display text of a file-system source is rewritten. The size column changes for files
  // only, so folders keep the model's own text, and the date column always changes; QLocale() is
  // the default locale.
  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || !files) return QIdentityProxyModel::data(index, role);
    const QModelIndex source = mapToSource(index);
    if (index.column() == 1 && !files->isDir(source)) return QLocale().formattedDataSize(files->size(source));
    if (index.column() == 3) return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
    return QIdentityProxyModel::data(index, role);
  }
};

}  // namespace

// Disambiguation and plural count are ignored. An empty result is how Qt reads "no translation
// here".
QString PortugueseQtTexts::translate(const char* context, const char* sourceText, const char*, int) const {
  // A null context or source text gets no translation instead of reaching strcmp.
  if (!context || !sourceText) return {};
  for (const Text& t : kTexts) {
    if (std::strcmp(t.context, context) == 0 && std::strcmp(t.english, sourceText) == 0) {
      return QString::fromUtf8(t.portuguese);
    }
  }
  return {};
}

void speakPortuguese(QFileDialog& dialog) {
  // The dialog owns the proxy and deletes it along with itself.
  dialog.setProxyModel(new PortugueseFileColumns(&dialog));
  // Columns as wide as what they hold ("108 bytes", a date), the name taking the rest.
  if (auto* tree = dialog.findChild<QTreeView*>("treeView")) {
    QHeaderView* header = tree->header();
    // The loop starts at 1, leaving column 0 (the name) to take the remaining width.
    for (int column = 1; column < header->count(); ++column) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
  }
}

QStringList chooseFiles(QWidget* parent, const FileChoice& choice) {
  QFileDialog dialog(parent, choice.title, choice.where, choice.filters);
  dialog.setFileMode(choice.mode);
  dialog.setAcceptMode(choice.accept);
  // In directory mode the list shows only folders.
  if (choice.mode == QFileDialog::Directory) dialog.setOption(QFileDialog::ShowDirsOnly);
  speakPortuguese(dialog);
  // Any result other than Accepted, a cancel among them, gives an empty list.
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles();
}

}  // namespace tesk::app
