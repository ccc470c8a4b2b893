// Script natives for versions, switches, flags and small services.
#pragma once

#include "platform/export.h"

// The application version text ("development build" for a developer build), kept by the process; "" on failure.
QM_EXPORT const char* qm_get_app_version(void);
// The browser engine's version text, kept by the process; "" on failure.
QM_EXPORT const char* qm_get_cef_version(void);
// The launcher's whole command line as GBK text, kept by the process; "" on failure.
QM_EXPORT const char* qm_get_cmdline(void);
// Whether the browser runs without the GPU; false on failure.
QM_EXPORT bool qm_cef_gpu_disabled(void);
// Whether the launcher was started with "first-time-launched"; false on failure.
QM_EXPORT bool qm_first_time_launched(void);
// Copies the "bq-home-dir" home whole into path; true when copied, false when absent, too long, null or len 0.
QM_EXPORT bool qm_get_bq_home(char* path, int32_t len);
// Copies the patcher parameter whole into p; true when copied, false when empty, too long, null or len 0.
QM_EXPORT bool qm_get_vj_patcher_parameter(char* p, int32_t len);
// Stores whether the game's classic-server edition is selected; no answer.
QM_EXPORT void qm_SetIsRqo(bool b);
// Whether the game's classic-server edition is selected; false on failure.
QM_EXPORT bool qm_GetIsRqo(void);
// Stores whether the game asks for the new ray-tracing switch; no answer.
QM_EXPORT void qm_SetIsNewRtSwitch(bool bNewRtSwitch);
// Stores whether this is an in-house installation (the browser's developer commands); no answer.
QM_EXPORT void qm_SetInInner(bool bIn);
// Copies the gather id (the client key) with its NUL into id when it fits in len; else nothing is written.
QM_EXPORT void qm_get_gather_id(char* id, int32_t len);
// Scrambles len bytes of input into upper-case hex with its NUL in output; nothing when null or lenOut < 2*len+1.
QM_EXPORT void qm_encrypt_string(const char* input, int32_t len, char* output, int32_t lenOut);
// Unscrambles len hex characters of input into output with a NUL; true when done, false when bad or too long.
QM_EXPORT bool qm_decrypt_string(const char* input, int32_t len, char* output, int32_t lenOut);
// Sets the scrambler's salt to len bytes of salt; true when set, false under 4 bytes, null or len <= 0.
QM_EXPORT bool qm_add_crypt_salt(const char* salt, int32_t len);
// Writes the bytes per second received and sent since the last call; true when measured, false when not or null.
QM_EXPORT bool qm_get_speed(uint32_t* dwbpsRecv, uint32_t* dwbpsSend);
// The calling thread's next random value, 0 to 32767; 0 on failure.
QM_EXPORT int32_t qm_rand(void);
// Asks the updater of productId for its version (answered as a page event); true when delivered, else false.
QM_EXPORT bool qm_get_updater_version(int32_t productId);
// Tells the updater of productId to start updating; true when delivered, false when not.
QM_EXPORT bool qm_start_updater(int32_t productId);
// Keeps account and password (cut to 255 bytes) for a client or updater that asks; true, false when null.
QM_EXPORT bool qm_update_account(const char* account, const char* password);
// Whether this machine is an internet cafe's (path is the game's marker file, null reads as empty); false on failure.
QM_EXPORT bool qm_is_internet_cafe(const char* path);
// Whether the disk of drive is solid-state: 1 solid-state, 0 rotating, -1 unknown, failure or a null drive.
QM_EXPORT int32_t qm_is_driver_ssd(const char* drive);
// Logs that the game client finished updating; no answer.
QM_EXPORT void qm_on_vrb_update_finished(void);
// Does nothing (kept for the tray's error-report item); no answer.
QM_EXPORT void qm_dump_native_window(void);
