/*
 * A second definition of qm_fixture_twice, which answers 1 rather than 0.
 */
#include "natives/exports_fixture.h"

QM_EXPORT int32_t qm_fixture_twice() {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t { return 1; });
}
