// Script natives for files, folders, shortcuts and archives. Texts are GBK.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

QM_EXPORT int32_t qm_resource_folder(const char* relative, char* abs, int32_t* len);
QM_EXPORT int32_t qm_program_folder(const char* relative, char* abs, int32_t* len);
QM_EXPORT int32_t qm_cache_folder(const char* relative, char* abs, int32_t* len);
QM_EXPORT int32_t qm_cpdir(const char* from, const char* to);
QM_EXPORT int32_t qm_mvdir(const char* from, const char* to);
QM_EXPORT int32_t qm_rmdir(const char* dir);
QM_EXPORT int32_t qm_move_to_recycle_bin(const char* file);
QM_EXPORT void qm_remove_readonly(const char* file);
QM_EXPORT bool qm_md5sum(const char* file, uint8_t* md5sum);
QM_EXPORT bool qm_str_md5sum(const char* str, uint8_t* md5sum);
QM_EXPORT bool qm_str_md5sum2(const char* str, int32_t len, uint8_t* md5sum);
QM_EXPORT int32_t qm_unzip(const char* file0, const char* dir0);
QM_EXPORT bool qm_get_final_path(const char* symbolicLink, char* location, int32_t len);
QM_EXPORT int32_t qm_make_link(const char* targetExe, const char* link, const char* args, const char* icon,
                               const char* workingDir, const char* desc);
QM_EXPORT int32_t qm_check_bq_vjb_file(const char* file_name);
