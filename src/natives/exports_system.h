// Script natives for executables, disks and fonts. Texts are GBK.
#pragma once

#include "platform/export.h"

// Writes path's executable kind (0 32-bit, 6 64-bit; 0 on failure) into type; true when it is a program.
QM_EXPORT bool qm_get_binary_type(const char* path, int32_t* type);
// Writes the free and total megabytes of path's disk; true when read, false (both 0) when not or for null.
QM_EXPORT bool qm_disk_freespace(const char* path, double* freeMegaBytes, double* totalMegaBytes);
// Advice for freeing space on path's drive: -1 when advised, 0 when not, without a drive letter or unknown.
QM_EXPORT int32_t qm_suggest_slim(const char* path);
// Writes the fonts' list into fontPath; the count, -2 when too small (*outLen the size needed), -1 on failure.
QM_EXPORT int32_t qm_build_font_path(char* fontPath, int32_t len, int32_t* outLen);
