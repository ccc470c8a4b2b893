// Message boxes for the scripts, by name from the launcher executable. Texts
// are GBK. The calling worker waits for the answer; the box is shown on the
// GUI thread, one at a time, and the browser and the other workers go on.
// One declaration per line (the scripts' cdefs come from them).
#pragma once

#include "platform/export.h"

// Shows msg titled title with OK and Cancel and waits; true when OK, false when cancelled or msg is null.
QM_EXPORT bool ShowConfirmMessageBox(const char* title, const char* msg);
// Shows msg titled title with OK and waits for it; a null msg shows nothing; no answer.
QM_EXPORT void ShowSimpleMessageBox(const char* title, const char* msg);
