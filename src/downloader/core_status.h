// The core's status: what its "stat" lines tell the launcher. The main
// thread, the preparing thread and the file checks share it under one mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "downloader/protocol.h"

namespace qm::downloader {

struct Status {
  int state = protocol::kInitial;
  double download_rate = 0, upload_rate = 0;  // KiB/s
  double percentage = 0, percentage_downloaded = 0, verify = 0;
  int64_t total = 0, incomplete = 0;
  std::string file_name = protocol::kNoFileName;
  std::string error, error_file;
  int error_code = 0;
};

extern std::mutex g_status_mu;
extern Status g_status;  // guarded by g_status_mu

void SetState(int s);
void SetError(const char* kind, int code, const std::string& file);

// The reply lines of "stat": state, rates, shares, sizes and the last error.
std::string StatLines();

// Wakes the main loop now instead of at its next timeout: something it acts
// on happened on another thread (preparing ended, the torrent posted alerts,
// a file check ended). Safe from any thread; never blocks.
void WakeMainLoop();
// The descriptor the main loop waits on beside the launcher's line (readable
// after a wake), and the call that empties it.
int MainLoopWakeFd();
void ClearMainLoopWake();

}  // namespace qm::downloader
