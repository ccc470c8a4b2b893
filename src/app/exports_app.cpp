// The exports declared in exports_app.h: each one call of the export barrier
// around the subsystem's own functions.

#include "app/exports_app.h"
#include "app/crash.h"
#include "runtime/export_guard.h"

void qm_set_memo(int32_t index, const char* memo) {
  qm::runtime::ExportBarrier([&] { qm::app::SetMemo(index, memo); });
}

void qm_crash_me(void) {
  qm::runtime::ExportBarrier([&] { qm::app::CrashMe(); });
}
