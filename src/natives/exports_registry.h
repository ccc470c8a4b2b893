// Registry exports for the scripts: reads and subkey listings under the
// local-machine hive, one 4-byte binary write under the current user's hive.
// Texts are GBK.
#pragma once

#include "platform/export.h"

// Copies value name of subkey into str, *len its bytes (no terminator); false when missing, null or too long.
QM_EXPORT bool qm_reg_query_string(const char* subkey, const char* name, char* str, uint32_t* len);
// Writes value as a 4-byte binary value name under the user's subkey; true when written, false when not.
QM_EXPORT bool qm_reg_write_curuser_value(const char* subkey, const char* name, uint32_t value);
// Copies subkey's subkey names (cut to *len) into str; true when all fitted, false when cut, missing or null.
QM_EXPORT bool qm_reg_list_key(const char* subkey, char* str, uint32_t* len);
