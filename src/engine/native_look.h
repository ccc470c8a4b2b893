// The look and language of the launcher's native windows: message boxes, the
// folder and file choosers, the tray menu and tooltips take the pages' colour
// tokens, their CJK font and Qt's own Chinese texts (Debian's
// qt6-translations-l10n), so that no window reads as a stranger to the pages.
#pragma once

#include <QString>

class QApplication;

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

}  // namespace qm::engine
