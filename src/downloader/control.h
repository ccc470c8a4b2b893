// The downloader control: one core process per product, started, asked,
// paused, resumed, limited and stopped; and its view for tests (the
// arguments a launch gives the core and the process of a product's core).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "downloader/protocol.h"

namespace qm::downloader {

// What a downloader core is launched with; kept for relaunches.
struct R2UVadirodConfig {
  std::string program, torrent, path, mode = protocol::kModeRepair;
  int32_t DownloadLimit = 10000, UploadLimit = 10000;
  int32_t HttpThread = 6, P2PUploadThread = 6, P2PUploadListSize = 12;
  bool DeleteDownloadInfo = true;
};

// What went wrong in the core, as its replies and the free space say.
enum P2PErrorKind : int32_t {
  kP2PErrorNone = 0,
  kP2PErrorDiskFull = 1,
  kP2PErrorOpen = 2,
  kP2PErrorSetSize = 3,
  kP2PErrorWrite = 4,
  kP2PErrorTorrentDownload = 5,
  kP2PErrorSeedDownload = 6,
  kP2PErrorSeedRead = 7,
};

// The argument vector (after the program) for this configuration; the port
// is added by the launch. When the torrent address holds a '/', the stored
// path loses its trailing backslashes; without one there are no arguments.
std::vector<std::string> DownloaderArguments(R2UVadirodConfig* config);

// The core's environment: `inherited` (the launcher's, a null-ended array)
// without the entries set here, then the channel's token and address and the
// launcher's service routing (QM_SERVICE_HOSTS, QM_SERVICE_CA_FILE; each only
// when not empty), which the core's transfers use as the launcher's do.
std::vector<std::string> CoreEnvironment(char** inherited, const std::string& token, const std::string& control_addr,
                                         const std::string& service_hosts, const std::string& service_ca_file);

// Starts a core for the product (GBK program, torrent, folder and mode;
// limits in KiB/s); false when the product already has one.
bool StartCore(int32_t product_id, const std::string& program, const std::string& torrent, const std::string& path,
               const std::string& mode, int32_t download_limit, int32_t upload_limit);

// What a product's core reports: speeds, bytes and progress, its state and,
// for an error the scripts show, the GBK text that names it.
struct CoreStatus {
  int32_t download_speed = 0, upload_speed = 0;
  double total_kbytes = 0, complete_percent = 0, verify_percent = 0;
  bool done = false;
  int32_t state = 0;
  std::optional<std::string> error;
};
// Asks the product's core for its status; none when it has no core.
std::optional<CoreStatus> QueryCore(int32_t product_id);
// Ends the product's core process and keeps its record for a resume.
bool PauseCore(int32_t product_id);
// Launches the product's core again from its record.
bool ResumeCore(int32_t product_id);
// New speed limits for the product's core (download at least 10 KiB/s).
bool LimitCore(int32_t product_id, int32_t download_limit, int32_t upload_limit);
// Ends the product's core and drops its record.
bool StopCore(int32_t product_id);
// The address the cores' control channel listens on.
void SetCoreListenAddress(const std::string& address);

// Process id of the product's core, 0 when none runs.
pid_t DownloaderPidForTest(int32_t product_id);

}  // namespace qm::downloader
