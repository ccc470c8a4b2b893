// Exports through which the scripts reach the browser: the engine's command
// line. Texts are GBK.
#pragma once

#include <cstdint>

#include "platform/export.h"

QM_EXPORT void qm_cef_get_switch_value(const char* name, char* value, int32_t len);
QM_EXPORT bool qm_cef_has_switch(const char* name);
