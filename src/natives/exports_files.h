// Script natives for files, folders, shortcuts and archives. Texts are GBK.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

// Writes resource folder + relative into abs, *len its size in, its length out; 0 when whole, -1 cut or bad.
QM_EXPORT int32_t qm_resource_folder(const char* relative, char* abs, int32_t* len);
// Writes program folder + relative into abs, *len its size in, its length out; 0 when whole, -1 cut or bad.
QM_EXPORT int32_t qm_program_folder(const char* relative, char* abs, int32_t* len);
// Writes cache folder + relative into abs, *len its size in, its length out; 0 when whole, -1 cut or bad.
QM_EXPORT int32_t qm_cache_folder(const char* relative, char* abs, int32_t* len);
// Copies the tree from to to, silently; 0 when done, -1 for a null text, else the shell's error code (0x402).
QM_EXPORT int32_t qm_cpdir(const char* from, const char* to);
// Moves the tree from to to, silently; 0 when done, -1 for a null text, else the shell's error code (0x402).
QM_EXPORT int32_t qm_mvdir(const char* from, const char* to);
// Removes the tree dir (missing counts as removed); 0 when done, -1 for null, else the shell's error code.
QM_EXPORT int32_t qm_rmdir(const char* dir);
// Sends file to the trash (protected folders refused); 0 when done, -1 for null, else the shell's error code.
QM_EXPORT int32_t qm_move_to_recycle_bin(const char* file);
// Clears the read-only mark of file; a null file is logged and does nothing; no answer.
QM_EXPORT void qm_remove_readonly(const char* file);
// Writes the 16-byte MD5 of file's content into md5sum; true when written, false when unreadable or null.
QM_EXPORT bool qm_md5sum(const char* file, uint8_t* md5sum);
// Writes the 16-byte MD5 of the text str into md5sum; true when written, false for an empty text or null.
QM_EXPORT bool qm_str_md5sum(const char* str, uint8_t* md5sum);
// Writes the 16-byte MD5 of len bytes at str into md5sum; true when written, false for null or len <= 0.
QM_EXPORT bool qm_str_md5sum2(const char* str, int32_t len, uint8_t* md5sum);
// Unpacks the zip archive file0 into the folder dir0; 0 when done, -1 when not (the reason as a gather line).
QM_EXPORT int32_t qm_unzip(const char* file0, const char* dir0);
// Copies the target of shortcut symbolicLink (cut to len) into location; true when found, false when not or bad.
QM_EXPORT bool qm_get_final_path(const char* symbolicLink, char* location, int32_t len);
// Writes a shortcut link to targetExe (other texts when given); 0 when written, -1 for null, else a COM error.
QM_EXPORT int32_t qm_make_link(const char* targetExe, const char* link, const char* args, const char* icon,
                               const char* workingDir, const char* desc);
// The channel number kept in the channel file file_name; 0 for an empty or null name or no valid value.
QM_EXPORT int32_t qm_check_bq_vjb_file(const char* file_name);
