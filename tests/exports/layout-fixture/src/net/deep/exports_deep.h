// An exports header one folder too deep.
#pragma once

// Counts; 0 when none.
QM_EXPORT int32_t qm_layout_in_deep_header(void);
