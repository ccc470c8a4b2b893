// Exports of the script host (script errors, script locks, engine version).
#pragma once

#include "platform/export.h"

QM_EXPORT const char* qm_lua_version(void);
QM_EXPORT void qm_add_script_error(const char* info, const char* detail);
QM_EXPORT bool qm_drain_script_error(char* info, int32_t infoLen, char* detail, int32_t detailLen);
QM_EXPORT void qm_enter_cs(int32_t index);
QM_EXPORT void qm_leave_cs(int32_t index);
// The system form (UTF-8, '/') of a launcher path (GBK), the scripts' file
// wrappers' one translation point. Returns the length of the system path;
// writes it with its NUL only when that fits in len bytes; -1 when path is
// null.
QM_EXPORT int32_t qm_to_system_path(const char* path, bool game_folder, char* out, int32_t len);
