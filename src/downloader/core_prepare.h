// Preparing a download or repair: the manifest and the torrent file are
// fetched (the torrent from its cache when its MD5 is the manifest's) and
// checked against each other on a thread of their own, so that the main
// thread answers commands (quit above all) meanwhile.
#pragma once

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <libtorrent/torrent_info.hpp>

#include "downloader/manifest.h"
#include "downloader/options.h"
#include "downloader/repair_check.h"

namespace qm::downloader {

constexpr const char* kInfoFolder = ".r2uvadirod";  // resume data and the cached torrent
constexpr int kBadContent = EPROTO;                 // error code of a manifest or torrent that does not fit

// What the preparing thread hands to the main thread.
struct Prepared {
  Manifest manifest;
  std::shared_ptr<lt::torrent_info> ti;
  std::string folder_url;  // the manifest's folder, ending in '/'
  RepairCheck repair;      // a repair's look at the folder before the torrent's
};

extern std::mutex g_prep_mu;
extern std::unique_ptr<Prepared> g_prepared;  // set once, when preparing succeeded; guarded by g_prep_mu
extern std::atomic<bool> g_prep_done;

// Runs on the preparing thread; ends with g_prep_done set, and g_prepared
// set when everything fits.
void Prepare(const Options& opt);

// Writes a file whole through a temporary name, so a kill never leaves half
// of it behind.
bool WriteAtomically(const std::filesystem::path& p, const std::string& bytes, int* err);

// The processors this process may use (its affinity), at least one.
int UsableProcessors();

}  // namespace qm::downloader
