// Exports through which the scripts reach the browser: the engine's command
// line, navigation and reload of the first browser. Texts are GBK.
#pragma once

#include <cstdint>

#include "platform/export.h"

QM_EXPORT void qm_cef_get_switch_value(const char* name, char* value, int32_t len);
QM_EXPORT bool qm_cef_has_switch(const char* name);
QM_EXPORT void qm_navigate_url(const char* url);
QM_EXPORT void qm_reload(void);
