/*
 * Keeps the one status record the core reports and an eventfd that wakes the main loop. SetState
 * and SetError write the record under g_status_mu, and StatLines reads it under the same mutex and
 * formats it into protocol reply lines. WakeMainLoop raises the eventfd counter from any thread,
 * and the main loop waits on MainLoopWakeFd and empties it with ClearMainLoopWake.
 */
#include "downloader/core_status.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace qm::downloader {

namespace proto = protocol;

std::mutex g_status_mu;
Status g_status;

namespace {
int WakeFd() {
  // Made once, on the first call from any thread. If eventfd fails the value stays -1, and waking
  // and clearing then do nothing.
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}
}  // namespace

void WakeMainLoop() {
  uint64_t one = 1;
  // Each write adds one to the eventfd counter, so several wakes before the loop reads still leave
  // it readable only once.
  if (WakeFd() >= 0) (void)!::write(WakeFd(), &one, sizeof one);
}

int MainLoopWakeFd() { return WakeFd(); }

void ClearMainLoopWake() {
  uint64_t n;
  // One read returns the whole count and sets it back to zero. Being non-blocking, a read with
  // nothing pending fails instead of waiting.
  if (WakeFd() >= 0) (void)!::read(WakeFd(), &n, sizeof n);
}

void SetState(int s) {
  std::lock_guard<std::mutex> l(g_status_mu);
  g_status.state = s;
}

void SetError(const char* kind, int code, const std::string& file) {
  std::lock_guard<std::mutex> l(g_status_mu);
  g_status.error = kind;
  g_status.error_code = code;
  g_status.error_file = file;
}

namespace {

std::string Num(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

}  // namespace

std::string StatLines() {
  std::lock_guard<std::mutex> l(g_status_mu);
  const Status& s = g_status;
  std::string r;
  r += proto::Reply(proto::kTagStat, proto::kKeyState, std::to_string(s.state));
  r += proto::Reply(proto::kTagStat, proto::kKeyDownloadBandWidth, Num(s.download_rate));
  r += proto::Reply(proto::kTagStat, proto::kKeyUploadBandWidth, Num(s.upload_rate));
  r += proto::Reply(proto::kTagStat, proto::kKeyPercentage, Num(s.percentage));
  r += proto::Reply(proto::kTagStat, proto::kKeyPercentageDownloaded, Num(s.percentage_downloaded));
  char v[64];
  // Verify gets four decimals where the other shares get two, for example 0.12345 is sent as
  // "0.1235".
  std::snprintf(v, sizeof v, "%.4f", s.verify);
  r += proto::Reply(proto::kTagStat, proto::kKeyVerifyPercentage, v);
  r += proto::Reply(proto::kTagStat, proto::kKeyTotalByte, std::to_string(s.total));
  r += proto::Reply(proto::kTagStat, proto::kKeyIncompleteByte, std::to_string(s.incomplete));
  // Error lines follow only once an error kind has been set, and they repeat on every later stat.
  if (!s.error.empty()) {
    r += proto::Reply(proto::kTagError, proto::kKeyError, s.error);
    r += proto::Reply(proto::kTagError, proto::kKeyErrorCode, std::to_string(s.error_code));
    r += proto::Reply(proto::kTagError, proto::kKeyErrorFile, s.error_file);
  }
  return r;
}

}  // namespace qm::downloader
