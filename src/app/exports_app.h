// Exports of the application shell, by name from the launcher executable.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

// Stores memo in crash memo slot index (0 to 9, cut to 254 bytes); an index outside 0 to 9 or a null memo does nothing.
QM_EXPORT void qm_set_memo(int32_t index, const char* memo);
// Crashes the calling worker on purpose (a write to address zero) so the crash guard writes its report; no answer.
QM_EXPORT void qm_crash_me(void);
