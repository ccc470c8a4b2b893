// Script natives that ask the user for files and folders and turn a
// program's icon into a picture. Texts are GBK.
#pragma once

#include "platform/export.h"

QM_EXPORT bool qm_browse_for_file(char* file, int32_t len, const char* filter, const char* title);
QM_EXPORT bool qm_browse_for_folder(char* folder, int32_t len, const char* title);
QM_EXPORT bool qm_extract_icon(const char* exeFile, const char* pngFile);
