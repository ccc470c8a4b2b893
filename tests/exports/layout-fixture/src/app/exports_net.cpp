// A file of the right name in another area's folder.
#include "net/exports_net.h"

int32_t qm_layout_defined_in_other_folder(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return 9; });
}
