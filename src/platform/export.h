// Marks a function exported by name from the launcher executable, for the
// scripts' FFI and for other subsystems. Exports use fixed-width types only
// (int32_t, uint32_t, int64_t, uint16_t for UTF-16), never long or wchar_t,
// and never let a C++ exception out.
#pragma once

#include <cstdint>

#ifdef __cplusplus
#define QM_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define QM_EXPORT __attribute__((visibility("default")))
#endif
