// Script natives for executables, disks and fonts. Texts are GBK.
#pragma once

#include "platform/export.h"

QM_EXPORT bool qm_get_binary_type(const char* path, int32_t* type);
QM_EXPORT bool qm_disk_freespace(const char* path, double* freeMegaBytes, double* totalMegaBytes);
QM_EXPORT int32_t qm_suggest_slim(const char* path);
QM_EXPORT int32_t qm_build_font_path(char* fontPath, int32_t len, int32_t* outLen);
