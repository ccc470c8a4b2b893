// Script natives for processes and pipes. Texts are GBK.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

// Starts app with cmdline in curdir, waiting when wait is 1; 0 when started, the system error code, -1 for null.
QM_EXPORT int32_t qm_create_process(const char* app, const char* cmdline, const char* curdir, int32_t showCmd,
                                    int32_t wait);
// Opens app (a program with cmdline); getexitcode 1: its exit code or -1, else 0 or the system error (31 inside).
QM_EXPORT int32_t qm_shell_execute(const char* op, const char* app, const char* cmdline, const char* curdir,
                                   int32_t showCmd, int32_t wait, int32_t getexitcode);
// Runs cmd through the command interpreter hidden, waiting at most 1000 ms; a null cmd does nothing; no answer.
QM_EXPORT void qm_ExecCmdSilent(const char* cmd);
// How many processes run filenamem (*pid the last); -1 null, -2 empty path, -3 when the table is unreadable.
QM_EXPORT int32_t qm_is_process_running(const char* filenamem, uint32_t* pid, int32_t breakOnFirst);
// Ends the first process running filename; the count found (0 none), -1 null, -2 empty path, -3 unreadable.
QM_EXPORT int32_t qm_kill_process(const char* filename);
// Writes the launcher's working set and private bytes (cpu, gdi untouched); 0 when read, -1 when not or null.
QM_EXPORT int32_t qm_get_process_info(uint32_t* memory, uint32_t* privateMemory, int32_t* cpu, int32_t* gdi);
// Runs cmd with its output on a pipe; the handle for qm_pread and qm_pclose, null when it cannot or cmd is null.
QM_EXPORT void* qm_popen(const char* cmd);
// Reads at most size bytes of the pipe handle into buff; the bytes read, 0 at the end, on failure or unknown.
QM_EXPORT int32_t qm_pread(void* handle, char* buff, int32_t size);
// Closes a pipe qm_popen handed out; 0 when closed, -1 for a null, unknown or already closed handle (logged).
QM_EXPORT int32_t qm_pclose(void* handle);
// Whether a process runs a program named exactly "GameShelfHost.exe"; false on failure.
QM_EXPORT bool qm_CheckIsGameShelfHostExist(void);
