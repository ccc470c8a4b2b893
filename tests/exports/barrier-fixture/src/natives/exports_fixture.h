// Exports of a fixture: one follows the rule, each of the others breaks it once.
#pragma once
#include <cstdint>

QM_EXPORT int32_t qm_fixture_good(const char* path);
QM_EXPORT void qm_fixture_quiet();
QM_EXPORT int32_t qm_fixture_bare(const char* path);
QM_EXPORT int32_t qm_fixture_before(const char* path);
QM_EXPORT int32_t qm_fixture_after(const char* path);
QM_EXPORT int32_t qm_fixture_twice();
QM_EXPORT int32_t qm_fixture_missing();
QM_EXPORT int32_t qm_fixture_format(const char* format, ...);
QM_EXPORT int32_t qm_fixture_loose_frame(const char* format, ...);
