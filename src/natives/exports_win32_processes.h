// The system-named functions the script modules declare through the FFI:
// process list, handles and times, and the folders no kill may reach. Narrow texts are GBK in the launcher's shape;
// records keep the system's layout. One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct FILETIME;

// Writes the running process ids into ids, *bytes_returned the bytes; 1 when listed, 0 (error set) for null.
QM_EXPORT int32_t EnumProcesses(uint32_t* ids, uint32_t bytes, uint32_t* bytes_returned);
// Opens the process pid; its handle, or null (error set) when it does not run or pid is out of range.
QM_EXPORT void* OpenProcess(uint32_t desired, int32_t inherit, uint32_t pid);
// Ends the process of handle process (never the launcher); 1 when ended, 0 (error set) when not or unknown.
QM_EXPORT int32_t TerminateProcess(void* process, uint32_t exit_code);
// Writes the creation, exit, kernel and user times of process; 1 when written, 0 (error set) when unknown.
QM_EXPORT int32_t GetProcessTimes(void* process, struct FILETIME* creation, struct FILETIME* exit,
                                  struct FILETIME* kernel, struct FILETIME* user);
// Compares two file times: -1 when a is earlier, 1 when later, 0 when equal or a pointer is null.
QM_EXPORT int32_t CompareFileTime(const struct FILETIME* a, const struct FILETIME* b);
// Writes process's program path into name, *size room in, length out; 1 when written, 0 (error set).
QM_EXPORT int32_t QueryFullProcessImageNameA(void* process, uint32_t flags, char* name, uint32_t* size);
// Writes process's program path (cut to size) into name; its length, or 0 (error set) when unknown.
QM_EXPORT uint32_t GetModuleFileNameExA(void* process, void* module, char* name, uint32_t size);
// The pseudo handle of the launcher's own process; never fails.
QM_EXPORT void* GetCurrentProcess(void);
// Whether dir is a folder no kill may reach (system folders, drive roots); true also for null or empty.
QM_EXPORT bool qm_is_kill_protected_folder(const char* dir);
