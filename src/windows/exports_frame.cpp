// The exports declared in exports_frame.h: each one call of the export barrier
// around the subsystem's own functions.

#include "windows/exports_frame.h"
#include "runtime/export_guard.h"
#include "windows/frame.h"

void qm_allow_quit(bool enable) {
  qm::runtime::ExportBarrier([&] { qm::windows::g_allow_quit.store(enable); });
}

void qm_allow_logoff_upload(bool allow) {
  qm::runtime::ExportBarrier([&] { qm::windows::g_allow_logoff_upload.store(allow); });
}

int32_t qm_quit_application(bool force) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    qm::windows::QuitApplication(force);
    return 0;
  });
}

void qm_close_window(void) {
  qm::runtime::ExportBarrier([&] { qm::windows::QuitApplication(false); });
}
