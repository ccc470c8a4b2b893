// The subsystem's own file: it may hold no export's definition or declaration.
#include "net/exports_net.h"

// Counts sockets; 0 when none.
QM_EXPORT int32_t qm_layout_in_cpp(void);

int32_t qm_layout_defined_elsewhere(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return 8; });
}
