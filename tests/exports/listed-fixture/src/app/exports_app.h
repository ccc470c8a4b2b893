// Exports of an area added without a place on the generator's list: its
// export keeps every other rule.
#pragma once
#include <cstdint>

// The window's width in pixels; 0 without a window.
QM_EXPORT int32_t qm_unlisted_width(void);
