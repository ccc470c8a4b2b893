// Exports of the runtime foundation, by name from the launcher executable.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct JsonToken;

// Writes msg as one stamped line of the launcher's log (dropped while paused); a null msg does nothing.
QM_EXPORT void qm_log_plain(const char* msg);
// Writes the UTF-16 text as one stamped line of the launcher's log; a null text does nothing.
QM_EXPORT void qm_log_wplain(const char16_t* text);
// Closes the log file; lines written until qm_log_resume are dropped; no answer.
QM_EXPORT void qm_log_pause(void);
// Reopens the paused log file and goes on appending; no answer.
QM_EXPORT void qm_log_resume(void);
// Appends info as one line to the gather file; the file's running size, 0 before it opened or on failure.
QM_EXPORT int32_t qm_gather_plain(const char* info);
// Closes the gather file until qm_gather_resume; no answer.
QM_EXPORT void qm_gather_pause(void);
// Reopens the paused gather file and goes on appending; no answer.
QM_EXPORT void qm_gather_resume(void);
// Copies the gather file's full path (cut to len) into path; null path or len 0 is logged, len < 0 writes nothing.
QM_EXPORT void qm_gather_name(char* path, int32_t len);
// Sets whether a final gather is being sent (read by qm_gather_is_sending); no answer.
QM_EXPORT void qm_gather_sending(bool sending);
// Whether a final gather is being sent; false on failure.
QM_EXPORT bool qm_gather_is_sending(void);
// Hands info, taken literally, to the gather worker as one gather line; a null info does nothing.
QM_EXPORT void qm_gatherf_plain(const char* info);
// Converts UTF-16 wide into GBK in out; the bytes written (needed when out_size is 0), else 0.
QM_EXPORT int32_t WideCharToMultiByteFake(uint32_t code_page, uint32_t flags, const char16_t* wide, int32_t wide_len,
                                          char* out, int32_t out_size, const char* default_char, int32_t* used_default);
// Whether file exists and is not a folder; false also for a null file (logged).
QM_EXPORT bool qm_file_exists(const char* file);
// Whether dir exists and is a folder; false also for a null dir (logged).
QM_EXPORT bool qm_dir_exists(const char* dir);
// Makes every missing folder of dir; 0 when it exists, 1 for an empty path or a folder not made, -1 for null (logged).
QM_EXPORT int32_t qm_mkdir(const char* dir);
// Deletes file; 0 when deleted or there is no such file, minus the system error code when it fails, -1 for null.
QM_EXPORT int32_t qm_rmfile(const char* file);
// Seeds the calling thread's random generator (read by qm_rand); no answer.
QM_EXPORT void qm_srand(void);
// Tokenizes the JSON object json_string into tokens_array; bytes taken, -1 invalid, -2 incomplete, -3 full.
QM_EXPORT int32_t parse_json(const char* json_string, int32_t json_string_length, struct JsonToken* tokens_array,
                             int32_t size_of_tokens_array);
// The value token that path ("a.b[1]") names in the tokens toks; null when absent, malformed or null.
QM_EXPORT const struct JsonToken* find_json_token(const struct JsonToken* toks, const char* path);
// Writes value into buf; its length (NUL when room), -1 when longer than buf_len, 0 for no buffer.
QM_EXPORT int32_t json_emit_int(char* buf, int32_t buf_len, int32_t value);
// Writes value ("%g") into buf; its length (NUL when room), -1 when longer than buf_len, 0 for no buffer.
QM_EXPORT int32_t json_emit_double(char* buf, int32_t buf_len, double value);
// Writes the GBK str as a quoted JSON string into buf (cut at buf_len); the bytes before its NUL, 0 for no buffer.
QM_EXPORT int32_t json_emit_quoted_str(char* buf, int32_t buf_len, const char* str);
// Writes str unchanged into buf; its length (NUL when room), -1 when longer than buf_len, 0 for no buffer.
QM_EXPORT int32_t json_emit_raw_str(char* buf, int32_t buf_len, const char* str);
