// Exports of the script host (script errors, script locks, engine version).
#pragma once

#include "platform/export.h"

QM_EXPORT const char* qm_lua_version(void);
QM_EXPORT void qm_add_script_error(const char* info, const char* detail);
QM_EXPORT bool qm_drain_script_error(char* info, int32_t infoLen, char* detail, int32_t detailLen);
QM_EXPORT void qm_enter_cs(int32_t index);
QM_EXPORT void qm_leave_cs(int32_t index);
