// Registry exports for the scripts: reads and subkey listings under the
// local-machine hive, one 4-byte binary write under the current user's hive.
// Texts are GBK.
#pragma once

#include "platform/export.h"

QM_EXPORT bool qm_reg_query_string(const char* subkey, const char* name, char* str, uint32_t* len);
QM_EXPORT bool qm_reg_write_curuser_value(const char* subkey, const char* name, uint32_t value);
QM_EXPORT bool qm_reg_list_key(const char* subkey, char* str, uint32_t* len);
