// The exports declared in exports_hotpatch.h: each one call of the export barrier
// around the subsystem's own functions.

#include "browser/exports_hotpatch.h"
#include "browser/hot_patch.h"
#include "runtime/export_guard.h"
#include "runtime/text.h"

int32_t qm_get_js_hotpatch(char* str, int32_t len) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (!str || len <= 0) return -1;
    const std::optional<std::string> url = qm::browser::JsHotPatchUrl();
    return url && qm::runtime::CopyWhole(str, len, *url) ? 0 : -1;
  });
}
