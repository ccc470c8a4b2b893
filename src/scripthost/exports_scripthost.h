// Exports of the script host (script errors, script locks, engine version).
#pragma once

#include "platform/export.h"

// The script engine's version text, kept by the process; "" on failure.
QM_EXPORT const char* qm_lua_version(void);
// Adds one script error under the title info with detail (counted when the title is known); null texts are logged only.
QM_EXPORT void qm_add_script_error(const char* info, const char* detail);
// Hands out the first script error not yet handed out (texts cut); true when one was, false none or null.
QM_EXPORT bool qm_drain_script_error(char* info, int32_t infoLen, char* detail, int32_t detailLen);
// Enters script lock index (0 to 15) for the calling thread, waiting for it; any other index is logged only.
QM_EXPORT void qm_enter_cs(int32_t index);
// Leaves script lock index (0 to 15) the calling thread holds; another index, or one not held, is logged only.
QM_EXPORT void qm_leave_cs(int32_t index);
// The system form (UTF-8, '/') of a launcher path (GBK), the scripts' file
// wrappers' one translation point. Returns the length of the system path;
// writes it with its NUL only when that fits in len bytes; -1 when path is
// null.
// The length of path's system form (UTF-8, '/'), written with its NUL into out when it fits in len; -1 for a null path.
QM_EXPORT int32_t qm_to_system_path(const char* path, bool game_folder, char* out, int32_t len);
