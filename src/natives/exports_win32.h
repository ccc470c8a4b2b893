// Linux implementations of the system functions that the script modules
// declare through the FFI under their system names: the last error, handles
// and the screen metrics here; find-file and paths, code pages, processes and
// the restart manager in the headers this one includes. One declaration per
// line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "natives/exports_win32_codepage.h"
#include "natives/exports_win32_files.h"
#include "natives/exports_win32_processes.h"
#include "natives/exports_win32_restart_manager.h"
#include "platform/export.h"

// The calling thread's last error code set by these system-named functions; 0 when none.
QM_EXPORT uint32_t GetLastError(void);
// Closes a handle these functions gave (the current process always); 1 when closed, 0 (error set) if unknown.
QM_EXPORT int32_t CloseHandle(void* handle);
// 0 (SM_CXSCREEN) and 1 (SM_CYSCREEN): the primary screen's width and height;
// any other index 0.
// The primary screen's width (index 0) or height (index 1); 0 for any other index or on failure.
QM_EXPORT int32_t GetSystemMetrics(int32_t index);
