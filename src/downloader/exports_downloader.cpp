// The exports declared in exports_downloader.h: each one call of the export barrier
// around the subsystem's own functions.

#include "downloader/exports_downloader.h"
#include "downloader/control.h"
#include "runtime/export_guard.h"
#include "runtime/text.h"

using namespace qm::downloader;

bool qm_r2uvadirod_start(int32_t productId, const char* program, const char* torrent, const char* path,
                         const char* mode, int32_t downloadSpeedLimit, int32_t uploadSpeedLimit) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    // Without a program, a torrent and a folder no core can start, and a
    // core record kept for it would only stand in the way of the next start.
    if (!program || !torrent || !path) {
      qm::runtime::LogInvalidParameter("qm_r2uvadirod_start");
      return false;
    }
    return qm::downloader::StartCore(productId, program, torrent, path, mode ? mode : "", downloadSpeedLimit,
                                     uploadSpeedLimit);
  });
}

bool qm_r2uvadirod_query(int32_t productId, int32_t* downloadSpeed, int32_t* uploadSpeed, double* totalKByte,
                         double* completePercent, bool* done, char* err, int32_t len, int32_t* state,
                         double* verifyPercent, char* verifyFile, int32_t flen) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    const std::optional<qm::downloader::CoreStatus> st = qm::downloader::QueryCore(productId);
    if (!st) return false;
    if (downloadSpeed) *downloadSpeed = st->download_speed;
    if (uploadSpeed) *uploadSpeed = st->upload_speed;
    if (totalKByte) *totalKByte = st->total_kbytes;
    if (completePercent) *completePercent = st->complete_percent;
    if (verifyPercent) *verifyPercent = st->verify_percent;
    if (done) *done = st->done;
    if (state) *state = st->state;
    // The text is cut only by the caller's buffer.
    if (st->error) qm::runtime::CopyBounded(err, len > 0 ? static_cast<size_t>(len) : 0, *st->error);
    (void)verifyFile;
    (void)flen;
    return true;
  });
}

bool qm_r2uvadirod_pause(int32_t productId) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool { return qm::downloader::PauseCore(productId); });
}

bool qm_r2uvadirod_resume(int32_t productId) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool { return qm::downloader::ResumeCore(productId); });
}

bool qm_r2uvadirod_limit(int32_t productId, int32_t downloadSpeed, int32_t uploadSpeed) {
  return qm::runtime::ExportBarrier<bool>(
      false, [&]() -> bool { return qm::downloader::LimitCore(productId, downloadSpeed, uploadSpeed); });
}

bool qm_r2uvadirod_stop(int32_t productId) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool { return qm::downloader::StopCore(productId); });
}

void qm_r2uvadirod_set_addr(const char* addr) {
  qm::runtime::ExportBarrier([&] { qm::downloader::SetCoreListenAddress(addr ? addr : ""); });
}
