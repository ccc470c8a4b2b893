// Exports of a fixture area: the first keeps the layout, each other breaks it once.
#pragma once
#include <cstdint>

// Opens <path>; the handle, or 0 when it cannot (null path or missing file).
QM_EXPORT int32_t qm_layout_good(const char* path);

QM_EXPORT int32_t qm_layout_no_contract(const char* path);
// A comment above the block of two does not stand for the second one.
QM_EXPORT int32_t qm_layout_first_of_two(void);
QM_EXPORT int32_t qm_layout_second_of_two(void);
//
QM_EXPORT int32_t qm_layout_empty_contract(void);
// Counts; 0 when none.
QM_EXPORT int32_t qm_layout_defined_elsewhere(void);
// Counts; 0 when none.
QM_EXPORT int32_t qm_layout_defined_in_other_folder(void);
/* A block comment is no contract line. */
QM_EXPORT int32_t qm_layout_block_comment(void);
