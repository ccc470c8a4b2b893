// Script natives for starting the game's own programs. Texts are GBK.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

QM_EXPORT int32_t qm_shell_execute_env(const char* app, const char* cmdline, const char* curdir, const char* env,
                                       int32_t wait, int32_t getexitcode);
QM_EXPORT bool qm_copy_program(const char* from, const char* to);
