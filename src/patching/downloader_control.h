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

// Process id of the product's core, 0 when none runs.
pid_t DownloaderPidForTest(int32_t product_id);

}  // namespace qm::patching
