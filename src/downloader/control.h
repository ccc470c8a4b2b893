// The downloader control's view for tests: the arguments a launch gives the
// core and the process of a product's core.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

// Process id of the product's core, 0 when none runs.
pid_t DownloaderPidForTest(int32_t product_id);

}  // namespace qm::downloader
