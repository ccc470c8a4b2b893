/*
 * Defines qm_listed_sockets, which answers 0 through ExportBarrier, success or failure.
 */
#include "net/exports_net.h"

QM_EXPORT int32_t qm_listed_sockets(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return 0; });
}
