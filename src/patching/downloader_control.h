// The downloader control's view for tests: the arguments a launch gives the
// core and the process of a product's core.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qm::patching {

// The argument vector (after the program) for these settings; the port is
// added by the launch.
std::vector<std::string> DownloaderArguments(const std::string& torrent, std::string* path, const std::string& mode,
                                             int32_t download_limit, int32_t upload_limit);

// The core's environment: `inherited` (the launcher's, a null-ended array)
// without the entries set here, then the channel's token and address and the
// launcher's service routing (QM_SERVICE_HOSTS, QM_SERVICE_CA_FILE; each only
// when not empty), which the core's transfers use as the launcher's do.
std::vector<std::string> CoreEnvironment(char** inherited, const std::string& token, const std::string& control_addr,
                                         const std::string& service_hosts, const std::string& service_ca_file);

// Process id of the product's core, 0 when none runs.
pid_t DownloaderPidForTest(int32_t product_id);

}  // namespace qm::patching
