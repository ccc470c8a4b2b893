// Exports of the downloader control: one downloader core per product id,
// steered over the loopback line channel.
#pragma once

#include "platform/export.h"

// Starts the downloader core of productId; true when started, false when one runs, a text is null or it fails.
QM_EXPORT bool qm_r2uvadirod_start(int32_t productId, const char* program, const char* torrent, const char* path,
                                   const char* mode, int32_t downloadSpeedLimit, int32_t uploadSpeedLimit);
// Fills the given outputs from the core of productId (error cut to len); true when read, false when none answers.
QM_EXPORT bool qm_r2uvadirod_query(int32_t productId, int32_t* downloadSpeed, int32_t* uploadSpeed, double* totalKByte,
                                   double* completePercent, bool* done, char* err, int32_t len, int32_t* state,
                                   double* verifyPercent, char* verifyFile, int32_t flen);
// Ends the core of productId and keeps its configuration; true when paused, false when there is no core for the id.
QM_EXPORT bool qm_r2uvadirod_pause(int32_t productId);
// Starts the core of productId again with its kept configuration; true when started, false when there is none.
QM_EXPORT bool qm_r2uvadirod_resume(int32_t productId);
// Sends the download (10 to 1048576) and upload (0 to 1048576) limits to the core; true when sent, else false.
QM_EXPORT bool qm_r2uvadirod_limit(int32_t productId, int32_t downloadSpeed, int32_t uploadSpeed);
// Ends the core of productId and forgets it; true when stopped, false when there was none.
QM_EXPORT bool qm_r2uvadirod_stop(int32_t productId);
// Sets the IPv4 address the command listener opens on (null reads as empty); no answer.
QM_EXPORT void qm_r2uvadirod_set_addr(const char* addr);
