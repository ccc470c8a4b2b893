// Exports through which the scripts reach the browser: navigation and reload
// of the first browser. Texts are GBK.
#pragma once

#include <cstdint>

#include "platform/export.h"

// Loads the GBK address url in the first browser; nothing for a null url or no browser (after its message box).
QM_EXPORT void qm_navigate_url(const char* url);
// Reloads the first browser; with no browser open only its message box shows.
QM_EXPORT void qm_reload(void);
