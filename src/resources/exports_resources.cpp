// The exports declared in exports_resources.h: each one call of the export barrier
// around the subsystem's own functions.

#include "resources/exports_resources.h"
#include "resources/resource_store.h"
#include "runtime/export_guard.h"

using namespace qm::resources;

QM_EXPORT int32_t qm_get_resource(const char* file, char* buff, int32_t len) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    // With a length of 0 the call asks for the size only and needs no buffer.
    if (!file || (!buff && len != 0)) {
      qm::runtime::LogInvalidParameter("qm_get_resource");
      return 0;
    }
    return qm::resources::CopyResource(file, buff, len);
  });
}

QM_EXPORT bool qm_load_resource_file(const char* file) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!file) {
      qm::runtime::LogInvalidParameter("qm_load_resource_file");
      return false;
    }
    return SwitchUiArchive(file);
  });
}
