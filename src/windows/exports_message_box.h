// Message boxes for the scripts, by name from the launcher executable. Texts
// are GBK. The calling worker waits for the answer; the box is shown on the
// GUI thread, one at a time, and the browser and the other workers go on.
// One declaration per line (the scripts' cdefs come from them).
#pragma once

#include "platform/export.h"

QM_EXPORT bool ShowConfirmMessageBox(const char* title, const char* msg);
QM_EXPORT void ShowSimpleMessageBox(const char* title, const char* msg);
