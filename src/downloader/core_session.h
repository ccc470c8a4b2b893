// The torrent session of the core: one torrent over the web seeds, the
// tracker and peers, written into the game folder, with its resume data, the
// last check of the files against the manifest, and the status it shows.
#pragma once

#include <cstdint>
#include <memory>

#include "downloader/core_prepare.h"
#include "downloader/options.h"

namespace qm::downloader {

class TorrentSession {
 public:
  explicit TorrentSession(const Options& opt);
  ~TorrentSession();
  TorrentSession(const TorrentSession&) = delete;
  TorrentSession& operator=(const TorrentSession&) = delete;

  void SetLimit(bool download, int32_t kib);
  // Adds the prepared torrent (once preparing is over).
  void Add(Prepared& prep);
  // Handles the session's alerts and brings the status up to date.
  void Tick();
  // Saves the resume data and waits a little for it (at most ~1.2 s).
  void SaveResumeAndWait();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::downloader
