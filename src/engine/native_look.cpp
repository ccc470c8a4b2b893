/*
 * Gives Qt's own windows the pages' colours, font and Chinese texts. NativeStyleSheet fills a
 * template with the colour constants. ApplyNativeLook installs that sheet with a matching palette,
 * font, default locale and Qt's zh_CN translator, only on its first call with an application. Two
 * flags are shared between calls: g_applied blocks any later application, and g_translations is
 * what NativeTranslationsLoaded reports. MakeFileDialog builds the widget-based chooser and puts
 * ChineseDates between its view and the file system model; AcceptedFilter turns a page's accepted
 * types into one filter line for that chooser.
 */
#include "engine/native_look.h"

#include <QApplication>
#include <QColor>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFont>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMimeDatabase>
#include <QPalette>
#include <QTranslator>
#include <QTreeView>

namespace qm::engine {

namespace {

// The pages' tokens (ui/css/common.css).
constexpr char kBackground[] = "#12161f";
constexpr char kPanel[] = "#1b2130";
constexpr char kPanelRaised[] = "#232b3d";
constexpr char kLine[] = "#2e3850";
constexpr char kText[] = "#e6eaf2";
constexpr char kTextMuted[] = "#8c96ab";
constexpr char kAccent[] = "#2f7cf6";
constexpr char kAccentHover[] = "#4a8ffa";
constexpr char kAccentPressed[] = "#2566cc";
constexpr char kDanger[] = "#e5484d";
// Behind white text the accent is shaded to read at 4.5:1.
constexpr char kAccentFill[] = "#2566cc";
constexpr char kAccentFillHover[] = "#2a6fe0";
constexpr char kAccentFillPressed[] = "#1f5fc4";
constexpr char kFontFamily[] = "WenQuanYi Micro Hei";

// Set before any work on the first call that has an application, so a later call does nothing,
// even with another application.
bool g_applied = false;
bool g_translations = false;

// The chooser's list with the modification dates written the Chinese way
// (the file system model writes them in the system's locale).
class ChineseDates : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  // Only the display text of column 3, QFileSystemModel's modification date column, is rewritten,
  // as year/month/day and 24-hour time. Sorting and other roles still come from the source model.
  // When the source is not a QFileSystemModel, or the date is invalid, the source's own text
  // passes through.
  QVariant data(const QModelIndex& index, int role) const override {
    if (index.column() == 3 && role == Qt::DisplayRole) {
      auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
      if (files) {
        QDateTime at = files->lastModified(mapToSource(index));
        if (at.isValid()) return at.toString(QStringLiteral("yyyy/MM/dd HH:mm"));
      }
    }
    return QIdentityProxyModel::data(index, role);
  }
};

}  // namespace

QString NativeStyleSheet() {
  QString sheet = QStringLiteral(R"(
QDialog { background: @panel; color: @text; }
QDialog QLabel { color: @text; background: transparent; }
QDialog QPushButton {
  background: @raised; color: @text; border: 1px solid @line; border-radius: 6px;
  padding: 6px 16px; min-width: 64px; min-height: 20px;
}
QDialog QPushButton:hover { border-color: @accent; }
QDialog QPushButton:pressed { background: @line; }
QDialog QPushButton:default { background: @fill; border-color: @fill; color: #ffffff; }
QDialog QPushButton:default:hover { background: @fillHover; border-color: @fillHover; }
QDialog QPushButton:default:pressed { background: @fillPressed; }
QDialog QPushButton:focus { border-color: @accentHover; }
QDialog QPushButton:disabled { color: @muted; background: @panel; }
QDialog QLineEdit, QDialog QComboBox, QDialog QAbstractSpinBox {
  background: @bg; color: @text; border: 1px solid @line; border-radius: 6px; padding: 4px 8px;
  selection-background-color: @accent; selection-color: @text;
}
QDialog QLineEdit:focus, QDialog QComboBox:focus { border-color: @accent; }
QDialog QComboBox QAbstractItemView { background: @raised; color: @text; border: 1px solid @line; selection-background-color: @accent; }
QDialog QAbstractItemView {
  background: @bg; color: @text; border: 1px solid @line; border-radius: 6px;
  alternate-background-color: @panel; selection-background-color: @accent; selection-color: @text;
}
QDialog QHeaderView::section { background: @raised; color: @muted; border: 0; border-right: 1px solid @line; padding: 4px 8px; }
QDialog QToolButton { background: transparent; color: @text; border: 1px solid transparent; border-radius: 6px; padding: 2px; }
QDialog QToolButton:hover { border-color: @line; background: @raised; }
QDialog QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }
QDialog QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }
QDialog QScrollBar::handle { background: @line; border-radius: 4px; min-height: 24px; min-width: 24px; }
QDialog QScrollBar::add-line, QDialog QScrollBar::sub-line { width: 0; height: 0; }
QDialog QScrollBar::add-page, QDialog QScrollBar::sub-page { background: transparent; }
QDialog QSplitter::handle { background: @line; }
QDialog QCheckBox { color: @text; }
QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }
QMessageBox { border: 1px solid @line; }
QWidget#qm_box_title { background: @raised; border: 0; border-bottom: 1px solid @line; }
QLabel#qm_box_title_text { color: @text; font-size: 14px; font-weight: bold; }
QDialog QToolButton#qm_box_close {
  color: @muted; background: transparent; border: 0; border-radius: 6px; padding: 0;
  min-width: 32px; max-width: 32px; min-height: 32px; max-height: 32px; font-size: 20px;
}
QDialog QToolButton#qm_box_close:hover { background: @danger; color: @text; }
QFileDialog { border: 1px solid @line; }
QMenu { background: @raised; color: @text; border: 1px solid @line; border-radius: 6px; padding: 4px 0; }
QMenu::item { padding: 6px 24px 6px 16px; background: transparent; }
QMenu::item:selected { background: @line; }
QMenu::item:disabled { color: @muted; }
QMenu::separator { height: 1px; background: @line; margin: 4px 0; }
QToolTip { background: @raised; color: @text; border: 1px solid @line; padding: 4px 8px; }
)");
  // Longer names first: "@accentHover" must not be read as "@accent".
  const std::pair<const char*, const char*> tokens[] = {{"@fillPressed", kAccentFillPressed},
                                                        {"@fillHover", kAccentFillHover},
                                                        {"@fill", kAccentFill},
                                                        {"@accentPressed", kAccentPressed},
                                                        {"@accentHover", kAccentHover},
                                                        {"@accent", kAccent},
                                                        {"@raised", kPanelRaised},
                                                        {"@panel", kPanel},
                                                        {"@line", kLine},
                                                        {"@muted", kTextMuted},
                                                        {"@danger", kDanger},
                                                        {"@text", kText},
                                                        {"@bg", kBackground}};
  // QString::replace swaps every occurrence of one token before the next token's pass runs, which
  // is why the list order matters.
  for (const auto& [name, value] : tokens) sheet.replace(QLatin1String(name), QLatin1String(value));
  return sheet;
}

void ApplyNativeLook(QApplication* app) {
  // A null application returns without setting g_applied, so a later call with a real one still
  // applies everything.
  if (!app || g_applied) return;
  g_applied = true;

  // Qt's own texts (button names, the file chooser) in Chinese.
  auto* qt_texts = new QTranslator(app);
  // The translator is parented to the application and lives as long as it. When neither Qt's
  // translations path nor the fixed folder has the file, it is deleted at once and g_translations
  // stays false; it also stays false if installTranslator refuses it.
  QString where = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (qt_texts->load(QStringLiteral("qtbase_zh_CN"), where) ||
      qt_texts->load(QStringLiteral("qtbase_zh_CN"), QStringLiteral("/usr/share/qt6/translations"))) {
    g_translations = QCoreApplication::installTranslator(qt_texts);
  } else {
    delete qt_texts;
  }
  // Every QLocale built afterwards without arguments is Chinese, so numbers and dates formatted
  // through it follow that locale.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));

  QFont font(QString::fromLatin1(kFontFamily));
  font.setPixelSize(14);
  QApplication::setFont(font);

  // The palette covers what the sheet leaves to the style (the chooser's
  // views, disabled texts), in the same colours.
  QPalette p = app->palette();
  p.setColor(QPalette::Window, QColor(kPanel));
  p.setColor(QPalette::WindowText, QColor(kText));
  p.setColor(QPalette::Base, QColor(kBackground));
  p.setColor(QPalette::AlternateBase, QColor(kPanel));
  p.setColor(QPalette::Text, QColor(kText));
  p.setColor(QPalette::Button, QColor(kPanelRaised));
  p.setColor(QPalette::ButtonText, QColor(kText));
  p.setColor(QPalette::Highlight, QColor(kAccent));
  p.setColor(QPalette::HighlightedText, QColor(kText));
  p.setColor(QPalette::ToolTipBase, QColor(kPanelRaised));
  p.setColor(QPalette::ToolTipText, QColor(kText));
  p.setColor(QPalette::PlaceholderText, QColor(kTextMuted));
  p.setColor(QPalette::Link, QColor(kAccentHover));
  // The disabled group is set on its own so greyed-out texts take the muted colour rather than the
  // active text colour set above.
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(kTextMuted));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(kTextMuted));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(kTextMuted));
  QApplication::setPalette(p);

  app->setStyleSheet(NativeStyleSheet());
}

bool NativeTranslationsLoaded() { return g_translations; }

QFileDialog* MakeFileDialog(QWidget* owner, const QString& title, const QString& folder) {
  auto* dialog = new QFileDialog(owner, title);
  // The widget-based chooser is required: a platform dialog would take neither the sheet nor the
  // palette, and would have no proxy model slot and no "treeView" child for the code below.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  QString start;
  // Walks up from folder to the nearest existing directory. For "/a/b/c.txt" where c.txt is a
  // file, the first step fails isDir and the loop moves to "/a/b"; a missing path climbs the same
  // way. The walk stops at the root, and an empty folder skips it, leaving start empty so the home
  // folder is used.
  for (QFileInfo at(folder); !folder.isEmpty() && !at.absoluteFilePath().isEmpty(); at = QFileInfo(at.absolutePath())) {
    if (at.isDir()) {
      start = at.absoluteFilePath();
      break;
    }
    if (at.isRoot()) break;
  }
  dialog->setDirectory(start.isEmpty() ? QDir::homePath() : start);
  dialog->setProxyModel(new ChineseDates(dialog));
  dialog->resize(820, 480);
  // The view is found by object name at run time; without it the columns keep their default widths
  // and the dialog still works.
  if (auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
    list->header()->setMinimumSectionSize(80);
    // Column 3 is widened for the dates written by ChineseDates.
    list->header()->resizeSection(0, 340);
    list->header()->resizeSection(3, 150);
  }
  return dialog;
}

QString AcceptedFilter(const QStringList& accepted) {
  QStringList patterns;
  // Starts true only for a non-empty list and is cleared by any non-blank entry that is not an
  // image type, so it ends true only when every such entry is a picture.
  bool pictures = !accepted.isEmpty();
  QMimeDatabase mimes;
  for (const QString& one : accepted) {
    QString a = one.trimmed();
    // Blank entries add no pattern and leave the picture test alone.
    if (a.isEmpty()) continue;
    if (a.startsWith(QLatin1Char('.'))) {
      patterns << QLatin1Char('*') + a;
      // An ending's type is found by matching a made-up name on its extension alone: ".png" is
      // looked up as "x.png".
      QString type = mimes.mimeTypeForFile(QStringLiteral("x") + a, QMimeDatabase::MatchExtension).name();
      pictures = pictures && type.startsWith(QLatin1String("image/"));
      continue;
    }
    // A MIME name counts as a picture by its "image/" prefix even when the database does not know
    // it; an unknown name adds no pattern.
    pictures = pictures && a.startsWith(QLatin1String("image/"));
    QMimeType type = mimes.mimeTypeForName(a);
    if (type.isValid()) patterns << type.globPatterns();
  }
  patterns.removeDuplicates();
  // An empty list, only blank entries, or only unknown MIME names give an empty string instead of
  // a filter with no patterns.
  if (patterns.isEmpty()) return QString();
  // For example {".png", ".jpg"} gives the picture label followed by "(*.png *.jpg)"; adding
  // ".txt" switches it to the general label.
  return QStringLiteral("%1 (%2)").arg(QString::fromUtf8(pictures ? "图片文件" : "支持的文件"),
                                       patterns.join(QLatin1Char(' ')));
}

}  // namespace qm::engine
