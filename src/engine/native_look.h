// The look and language of the launcher's native windows: message boxes, the
// folder and file choosers, the tray menu and tooltips take the pages' colour
// tokens, their CJK font and Qt's own Chinese texts (Debian's
// qt6-translations-l10n), so that no window reads as a stranger to the pages.
#pragma once

#include <QString>
#include <QStringList>

class QApplication;
class QFileDialog;
class QWidget;

namespace qm::engine {

// The style sheet, written from the pages' tokens. Every rule is scoped to
// dialogs, menus and tooltips: the frame, the splash and the layered
// windows paint themselves (some per-pixel translucent) and take none of it.
QString NativeStyleSheet();

// Installs the style sheet, the palette, the font and the zh_CN translations
// of Qt's own texts on the application. Idempotent.
void ApplyNativeLook(QApplication* app);

// Whether Qt's zh_CN translations were found and installed.
bool NativeTranslationsLoaded();

// Qt's own file or folder chooser as the launcher opens it: owned by
// `owner`, titled, opened at `folder` (its nearest existing parent, else the
// home folder; never the launcher's own working folder), with the dates in
// Chinese and its columns wide enough for them. The caller sets the mode and
// the filters and runs it.
QFileDialog* MakeFileDialog(QWidget* owner, const QString& title, const QString& folder);

// The chooser's filter for what a page accepts (MIME types such as
// "image/png" and file name endings such as ".png"): "图片文件 (*.png ...)"
// for pictures, else "支持的文件 (...)"; empty when it accepts anything.
QString AcceptedFilter(const QStringList& accepted);

}  // namespace qm::engine
