// Exports whose definitions are sound; the breaches are the uses of them.
#pragma once

#include <cstdint>

// qm_fixture_log: no answer.
QM_EXPORT void qm_fixture_log(const char* text);
// qm_fixture_count: 0 when it worked, -1 when not.
QM_EXPORT int32_t qm_fixture_count(void);
// qm_fixture_wrapper: 0 when it worked, -1 when not.
QM_EXPORT int32_t qm_fixture_wrapper(void);
