// A header whose name is not exports_<area>.h.
#pragma once

// Counts; 0 when none.
QM_EXPORT int32_t qm_layout_in_other_header(void);
