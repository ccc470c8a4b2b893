// Exports whose definitions are sound; the breaches are the uses of them.
#pragma once

#include <cstdint>

QM_EXPORT void qm_fixture_log(const char* text);
QM_EXPORT int32_t qm_fixture_count(void);
QM_EXPORT int32_t qm_fixture_wrapper(void);
