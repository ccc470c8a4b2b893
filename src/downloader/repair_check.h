// The repair's own look at a game folder before the torrent sees it: every
// listed file is read once, on as many threads as the process has
// processors, several files side by side on each (see md5_lanes.h). A file
// whose MD5 is the manifest's is intact, and so are the pieces that lie
// wholly in intact files; the pieces that touch any other file are hashed
// against the torrent one by one. The torrent then starts with the intact
// pieces and fetches the rest, instead of hashing the whole game again
// itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <libtorrent/bitfield.hpp>
#include <libtorrent/torrent_info.hpp>

#include "downloader/manifest.h"

namespace qm::downloader {

struct RepairCheck {
  bool usable = false;                         // false: the torrent checks every piece itself
  lt::typed_bitfield<lt::piece_index_t> have;  // pieces found intact
  std::vector<bool> intact;                    // per manifest file: its MD5 was the manifest's
};

// The torrent's file i is the manifest's file i, under `dir`. Torrents
// without version 1 piece hashes, or whose files are not the manifest's,
// are left to the torrent (usable false). `done` grows by the bytes read.
RepairCheck CheckBeforeRepair(const std::filesystem::path& dir, const std::vector<ManifestFile>& files,
                              const lt::torrent_info& ti, int threads, std::atomic<int64_t>* done);

}  // namespace qm::downloader
