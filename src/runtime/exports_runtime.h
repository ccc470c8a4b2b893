// Exports of the runtime foundation, by name from the launcher executable.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct JsonToken;

QM_EXPORT void qm_log_plain(const char* msg);
QM_EXPORT void qm_log_wplain(const char16_t* text);
QM_EXPORT void qm_log_pause(void);
QM_EXPORT void qm_log_resume(void);
QM_EXPORT int32_t qm_gather_plain(const char* info);
QM_EXPORT void qm_gather_pause(void);
QM_EXPORT void qm_gather_resume(void);
QM_EXPORT void qm_gather_name(char* path, int32_t len);
QM_EXPORT void qm_gather_sending(bool sending);
QM_EXPORT bool qm_gather_is_sending(void);
QM_EXPORT void qm_gatherf_plain(const char* info);
QM_EXPORT int32_t WideCharToMultiByteFake(uint32_t code_page, uint32_t flags, const char16_t* wide, int32_t wide_len,
                                          char* out, int32_t out_size, const char* default_char, int32_t* used_default);
QM_EXPORT bool qm_file_exists(const char* file);
QM_EXPORT bool qm_dir_exists(const char* dir);
QM_EXPORT int32_t qm_mkdir(const char* dir);
QM_EXPORT int32_t qm_rmfile(const char* file);
QM_EXPORT void qm_srand(void);
QM_EXPORT int32_t parse_json(const char* json_string, int32_t json_string_length, struct JsonToken* tokens_array,
                             int32_t size_of_tokens_array);
QM_EXPORT const struct JsonToken* find_json_token(const struct JsonToken* toks, const char* path);
QM_EXPORT int32_t json_emit_int(char* buf, int32_t buf_len, int32_t value);
QM_EXPORT int32_t json_emit_double(char* buf, int32_t buf_len, double value);
QM_EXPORT int32_t json_emit_quoted_str(char* buf, int32_t buf_len, const char* str);
QM_EXPORT int32_t json_emit_raw_str(char* buf, int32_t buf_len, const char* str);
