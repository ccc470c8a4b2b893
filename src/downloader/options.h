// The core's command line: "-Name value" pairs, "-DeleteDownloadInfo" alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "downloader/protocol.h"

namespace qm::downloader {

struct Options {
  std::string dir;                           // install folder (UTF-8 system path)
  std::string http_url;                      // HTTP base of the manifest, without a trailing '/'
  std::string torrent;                       // manifest name below http_url
  std::string mode = protocol::kModeRepair;  // kModeRepair or kModeDownload
  int32_t http_thread = 6;                   // web-seed connections
  int32_t upload_thread = 6;                 // upload slots
  int32_t upload_list_size = 12;             // peer connections besides the web seeds
  int32_t download_limit = 10000;            // KiB/s, 0 = no limit
  int32_t upload_limit = 10000;              // KiB/s, 0 = no limit
  bool delete_download_info = false;
  int32_t interactive_port = 0;  // 0: no launcher (stand-alone seeding)
};

// Parses argv[1..]. Unknown options and bad numbers fail with a message;
// the port is taken even when something else fails, so the core can still
// report the failure to the launcher.
bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error);

}  // namespace qm::downloader
