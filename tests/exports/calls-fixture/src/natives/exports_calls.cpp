#include "natives/exports_calls.h"

#include "natives/fixture_log.h"
#include "runtime/export_guard.h"

// Not a use: qm_fixture_log("in a comment"), nor /* qm_fixture_count() */.
void qm_fixture_log(const char* text) {
  qm::runtime::ExportBarrier([&] { qm::natives::FixtureLog(text ? text : "qm_fixture_log(null)"); });
}

int32_t qm_fixture_count(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return qm::natives::FixtureCount(); });
}

// Breach: one export's body goes through another export.
int32_t qm_fixture_wrapper(void) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t { return qm_fixture_count(); });
}
