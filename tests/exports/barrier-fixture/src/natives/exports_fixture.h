// Exports of a fixture: one follows the rule, each of the others breaks it once.
#pragma once
#include <cstdint>

// qm_fixture_good: 0 when it worked, -1 when not.
QM_EXPORT int32_t qm_fixture_good(const char* path);
// qm_fixture_quiet: no answer.
QM_EXPORT void qm_fixture_quiet();
// qm_fixture_bare: 0 when it worked, -1 when not.
QM_EXPORT int32_t qm_fixture_bare(const char* path);
// qm_fixture_before: 0 when it worked, -1 when not.
QM_EXPORT int32_t qm_fixture_before(const char* path);
// qm_fixture_after: 0 when it worked, -1 when not.
QM_EXPORT int32_t qm_fixture_after(const char* path);
// qm_fixture_twice: 0 when it worked, -1 when not.
QM_EXPORT int32_t qm_fixture_twice();
// qm_fixture_missing: 0 when it worked, -1 when not.
QM_EXPORT int32_t qm_fixture_missing();
// qm_fixture_format: 0 when it worked, -1 when not.
QM_EXPORT int32_t qm_fixture_format(const char* format, ...);
// qm_fixture_loose_frame: 0 when it worked, -1 when not.
QM_EXPORT int32_t qm_fixture_loose_frame(const char* format, ...);
