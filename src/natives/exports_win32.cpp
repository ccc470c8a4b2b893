// The exports declared in exports_win32.h: each one call of the export barrier
// around the subsystem's own functions.
#include <cstdint>

#include "natives/exports_win32.h"
#include "natives/win32_system.h"
#include "runtime/export_guard.h"
#include "runtime/hooks.h"

using namespace qm::natives;
using namespace qm::natives::win32;

// Returns t_last_error as SetError left it; the barrier's value is 0.
uint32_t GetLastError(void) {
  return qm::runtime::ExportBarrier<uint32_t>(0, [&]() -> uint32_t { return t_last_error; });
}

// The current-process handle is not in the table, so closing it always reports 1. An unknown
// handle sets the invalid-handle error and gives 0.
int32_t CloseHandle(void* handle) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    if (handle == kCurrentProcess) return 1;
    if (!RemoveHandle(handle)) {
      SetError(kErrorInvalidHandle);
      return 0;
    }
    return 1;
  });
}

// Any index other than 0 or 1 returns 0 without querying the screen.
int32_t GetSystemMetrics(int32_t index) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    if (index != 0 && index != 1) return 0;
    int width = 0, height = 0;
    qm::runtime::GetPrimaryScreenSize(&width, &height);
    return index == 0 ? width : height;
  });
}
