/*
 * Defines qm_unlisted_width, which always answers 0 through ExportBarrier.
 */
#include "app/exports_app.h"

QM_EXPORT int32_t qm_unlisted_width(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return 0; });
}
