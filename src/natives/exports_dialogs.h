// Script natives that ask the user for files and folders and turn a
// program's icon into a picture. Texts are GBK.
#pragma once

#include "platform/export.h"

// Asks the user for a file (filter, title) into file; true when chosen and fitted, false when cancelled or bad.
QM_EXPORT bool qm_browse_for_file(char* file, int32_t len, const char* filter, const char* title);
// Asks the user for a folder, opening at folder's text, into folder; true when chosen and fitted, else false.
QM_EXPORT bool qm_browse_for_folder(char* folder, int32_t len, const char* title);
// Saves program exeFile's icon as a picture at pngFile (a base path); true when saved, false when not or null.
QM_EXPORT bool qm_extract_icon(const char* exeFile, const char* pngFile);
