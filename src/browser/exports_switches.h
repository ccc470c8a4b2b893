// Exports through which the scripts read the engine's command line (no Qt:
// also in the builds without the GUI). Texts are GBK.
#pragma once

#include <cstdint>

#include "platform/export.h"

// Copies switch name's GBK value with its NUL into value; "" when absent or too long, nothing for null or len <= 0.
QM_EXPORT void qm_cef_get_switch_value(const char* name, char* value, int32_t len);
// Whether the command line has switch name; false also for a null name.
QM_EXPORT bool qm_cef_has_switch(const char* name);
