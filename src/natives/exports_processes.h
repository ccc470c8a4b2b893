// Script natives for processes and pipes. Texts are GBK.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

QM_EXPORT int32_t qm_create_process(const char* app, const char* cmdline, const char* curdir, int32_t showCmd,
                                    int32_t wait);
QM_EXPORT int32_t qm_shell_execute(const char* op, const char* app, const char* cmdline, const char* curdir,
                                   int32_t showCmd, int32_t wait, int32_t getexitcode);
QM_EXPORT void qm_ExecCmdSilent(const char* cmd);
QM_EXPORT int32_t qm_is_process_running(const char* filenamem, uint32_t* pid, int32_t breakOnFirst);
QM_EXPORT int32_t qm_kill_process(const char* filename);
QM_EXPORT int32_t qm_get_process_info(uint32_t* memory, uint32_t* privateMemory, int32_t* cpu, int32_t* gdi);
QM_EXPORT void* qm_popen(const char* cmd);
QM_EXPORT int32_t qm_pread(void* handle, char* buff, int32_t size);
QM_EXPORT int32_t qm_pclose(void* handle);
QM_EXPORT bool qm_CheckIsGameShelfHostExist(void);
