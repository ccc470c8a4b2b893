// Script natives for versions, switches, flags and small services.
#pragma once

#include "platform/export.h"

QM_EXPORT const char* qm_get_app_version(void);
QM_EXPORT const char* qm_get_cef_version(void);
QM_EXPORT const char* qm_get_cmdline(void);
QM_EXPORT bool qm_cef_gpu_disabled(void);
QM_EXPORT bool qm_first_time_launched(void);
QM_EXPORT bool qm_get_bq_home(char* path, int32_t len);
QM_EXPORT bool qm_get_vj_patcher_parameter(char* p, int32_t len);
QM_EXPORT void qm_SetIsRqo(bool b);
QM_EXPORT bool qm_GetIsRqo(void);
QM_EXPORT void qm_SetIsNewRtSwitch(bool bNewRtSwitch);
QM_EXPORT void qm_SetInInner(bool bIn);
QM_EXPORT void qm_get_gather_id(char* id, int32_t len);
QM_EXPORT void qm_encrypt_string(const char* input, int32_t len, char* output, int32_t lenOut);
QM_EXPORT bool qm_decrypt_string(const char* input, int32_t len, char* output, int32_t lenOut);
QM_EXPORT bool qm_add_crypt_salt(const char* salt, int32_t len);
QM_EXPORT bool qm_get_speed(uint32_t* dwbpsRecv, uint32_t* dwbpsSend);
QM_EXPORT int32_t qm_rand(void);
QM_EXPORT bool qm_get_updater_version(int32_t productId);
QM_EXPORT bool qm_start_updater(int32_t productId);
QM_EXPORT bool qm_update_account(const char* account, const char* password);
QM_EXPORT bool qm_is_internet_cafe(const char* path);
QM_EXPORT int32_t qm_is_driver_ssd(const char* drive);
QM_EXPORT void qm_on_vrb_update_finished(void);
QM_EXPORT void qm_dump_native_window(void);
