// The last check before the core says complete: every listed file, read
// back from the disk, against the manifest's MD5.
//
// The check need not wait for the last piece. While the torrent downloads,
// one thread reads each file from its start as far as the pieces that
// passed their hash in this session reach without a gap, and carries the
// file's MD5 forward; the pieces' bytes are still in the page cache then.
// Once the torrent has every piece, the rest of each file (pieces that came
// late or were already on disk) is read on every processor, and each file's
// MD5 is compared with the manifest's. Nothing is taken on trust: every byte
// of every file goes through its MD5 once, only earlier.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "downloader/manifest.h"

namespace qm::downloader {

class CompletionCheck {
 public:
  // `files` are read under `dir`; `threads` read them once the torrent has
  // every piece. `finished` (may be empty) is called on the last pass's
  // thread when it has ended.
  CompletionCheck(std::filesystem::path dir, std::vector<ManifestFile> files, int threads,
                  std::function<void()> finished = {});
  // Stops the reading thread (within one read) and waits for it.
  ~CompletionCheck();
  CompletionCheck(const CompletionCheck&) = delete;
  CompletionCheck& operator=(const CompletionCheck&) = delete;

  // The first `bytes` of file `index` (an index into the list given) are on
  // disk and verified: they may be hashed ahead. Lower values than given
  // before are ignored.
  void AllowAhead(size_t index, int64_t bytes);
  // Starts the last pass over what is left of every file (once; later calls
  // do nothing). Runs on threads of its own; finished() tells when it ends.
  void Finish();

  bool finished() const;
  // After finished(): the first file found differing (its path under dir),
  // empty when every file is the manifest's.
  std::string bad_file() const;
  // Bytes hashed so far, and in all.
  int64_t done_bytes() const;
  int64_t total_bytes() const { return total_; }

 private:
  struct State;
  static void Ahead(const std::shared_ptr<State>& state);
  static void Last(const std::shared_ptr<State>& state, int threads);

  std::shared_ptr<State> state_;
  std::thread ahead_;
  int threads_;
  int64_t total_ = 0;
  bool finishing_ = false;
};

}  // namespace qm::downloader
