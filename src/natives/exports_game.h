// Script natives for starting the game's own programs. Texts are GBK.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

// Starts app with env; getexitcode 1: its exit code or -1, else 0 or the system error (-1 null, 31 inside).
QM_EXPORT int32_t qm_shell_execute_env(const char* app, const char* cmdline, const char* curdir, const char* env,
                                       int32_t wait, int32_t getexitcode);
// Copies program from to to with its permission bits; true when copied, false when not, null or empty.
QM_EXPORT bool qm_copy_program(const char* from, const char* to);
