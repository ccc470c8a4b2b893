// Exports of the downloader control: one downloader core per product id,
// steered over the loopback line channel.
#pragma once

#include "platform/export.h"

QM_EXPORT bool qm_r2uvadirod_start(int32_t productId, const char* program, const char* torrent, const char* path,
                                   const char* mode, int32_t downloadSpeedLimit, int32_t uploadSpeedLimit);
QM_EXPORT bool qm_r2uvadirod_query(int32_t productId, int32_t* downloadSpeed, int32_t* uploadSpeed, double* totalKByte,
                                   double* completePercent, bool* done, char* err, int32_t len, int32_t* state,
                                   double* verifyPercent, char* verifyFile, int32_t flen);
QM_EXPORT bool qm_r2uvadirod_pause(int32_t productId);
QM_EXPORT bool qm_r2uvadirod_resume(int32_t productId);
QM_EXPORT bool qm_r2uvadirod_limit(int32_t productId, int32_t downloadSpeed, int32_t uploadSpeed);
QM_EXPORT bool qm_r2uvadirod_stop(int32_t productId);
QM_EXPORT void qm_r2uvadirod_set_addr(const char* addr);
