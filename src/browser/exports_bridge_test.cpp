// The exports declared in exports_bridge_test.h: each one call of the export barrier
// around the subsystem's own functions.

#include "browser/exports_bridge_test.h"
#include "browser/lua_bridge.h"
#include "runtime/export_guard.h"

QM_EXPORT void qm_test_broadcast(const char* json) {
  qm::runtime::ExportBarrier([&] {
    if (json == nullptr) {
      qm::runtime::LogInvalidParameter("qm_test_broadcast");
      return;
    }
    qm::browser::TestBroadcast(json);
  });
}
