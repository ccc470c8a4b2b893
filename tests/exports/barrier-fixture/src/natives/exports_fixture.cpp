/*
 * Defines the fixture's exports, with -1 as the failure answer, each placing its work differently
 * around ExportBarrier: inside its lambda, beside it, or without one.
 */
#include "natives/exports_fixture.h"

#include <cstdarg>

QM_EXPORT int32_t qm_fixture_good(const char* path) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t { return path ? 0 : -1; });
}

QM_EXPORT void qm_fixture_quiet() {
  qm::runtime::ExportBarrier([&] { /* "}" in a comment does not end the body */ });
}

// Answers without going through ExportBarrier at all.
QM_EXPORT int32_t qm_fixture_bare(const char* path) {
  return path ? 0 : -1;
}

QM_EXPORT int32_t qm_fixture_before(const char* path) {
  // Computed before the barrier, outside its lambda.
  const bool given = path != nullptr;
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t { return given ? 0 : -1; });
}

QM_EXPORT int32_t qm_fixture_after(const char* path) {
  // The barrier's answer is dropped, and 0 is returned whatever happened.
  qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t { return path ? 0 : -1; });
  return 0;
}

QM_EXPORT int32_t qm_fixture_twice() {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t { return 0; });
}

QM_EXPORT int32_t qm_fixture_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The variadic list is opened before the barrier and closed after it.
  const int32_t rc = qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t { return format ? 0 : -1; });
  va_end(args);
  return rc;
}

QM_EXPORT int32_t qm_fixture_loose_frame(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t rc = qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t { return format ? 0 : -1; });
  va_end(args);
  // Adds 1 to the barrier's answer, so a failure's -1 comes back as 0.
  return rc + 1;
}
