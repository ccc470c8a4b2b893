// Exports of the application shell, by name from the launcher executable.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

QM_EXPORT void qm_set_memo(int32_t index, const char* memo);
QM_EXPORT void qm_crash_me(void);
