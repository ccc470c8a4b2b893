/*
 * Prepares a download or repair on its own thread. It creates the info folder, fetches and parses
 * the manifest, and takes the torrent file from the cache or fetches it, checking its MD5. It then
 * parses the torrent, requires its files to match the manifest's list, and for a repair checks the
 * folder first. Each stage sets a state, and a failure sets an error and a failed state and
 * returns. Every path ends in finish, which sets g_prep_done and wakes the main loop; only success
 * publishes g_prepared.
 */
#include "downloader/core_prepare.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <vector>

#include <libtorrent/error_code.hpp>

#include "downloader/core_status.h"
#include "downloader/fetch.h"
#include "downloader/protocol.h"
#include "platform/regular_file.h"

namespace qm::downloader {

namespace fs = std::filesystem;
namespace proto = protocol;
using enum proto::CoreState;

std::mutex g_prep_mu;
std::unique_ptr<Prepared> g_prepared;
// Set at the end of every path; on success g_prepared is already published, so a reader that sees
// true finds the result.
std::atomic<bool> g_prep_done{false};

// Writes a file whole through a temporary name, so a kill never leaves half
// of it behind.
bool WriteAtomically(const fs::path& p, const std::string& bytes, int* err) {
  fs::path tmp = p;
  tmp += ".tmp";
  // O_TRUNC discards a leftover temporary from an interrupted earlier write.
  int fd = platform::OpenRegularFileAt(AT_FDCWD, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      ::close(fd);
      return false;
    }
    // A short write continues from where it stopped.
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  // rename replaces p in one step; if it fails, the temporary stays behind and p is untouched.
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

int UsableProcessors() {
  cpu_set_t set;
  // If the affinity cannot be read, two processors are assumed.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return std::max(1, CPU_COUNT(&set));
}

namespace {

// A repair reads the folder once itself (see repair_check.h), showing how
// far it is as the verify share, before the torrent is added.
void CheckFolder(const fs::path& dir, Prepared* prep, const lt::torrent_info& ti) {
  SetState(kVerify);
  std::atomic<int64_t> done{0};
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;
  // The check runs on its own thread and counts the bytes it has read in done; this thread polls
  // that count while it waits.
  std::thread check([&] {
    RepairCheck r = CheckBeforeRepair(dir, prep->manifest.files, ti, UsableProcessors(), &done);
    std::lock_guard<std::mutex> l(mu);
    prep->repair = std::move(r);
    over = true;
    cv.notify_one();
  });
  // The share shows every 50 ms; the end is taken as soon as it comes.
  const double total = static_cast<double>(std::max<int64_t>(prep->manifest.total_size, 1));
  std::unique_lock<std::mutex> l(mu);
  // The wait ends once the thread has set over; each 50 ms timeout refreshes g_status.verify under
  // g_status_mu.
  while (!cv.wait_for(l, std::chrono::milliseconds(50), [&] { return over; })) {
    std::lock_guard<std::mutex> s(g_status_mu);
    g_status.verify = std::min(1.0, static_cast<double>(done) / total);
  }
  l.unlock();
  check.join();
}

}  // namespace

void Prepare(const Options& opt) {
  auto finish = [] {
    g_prep_done = true;
    WakeMainLoop();
  };
  SetState(kInitEnv);
  std::error_code ec;
  fs::path dir(opt.dir);
  // This makes dir together with its info folder; a folder that already exists is not an error.
  fs::create_directories(dir / kInfoFolder, ec);
  if (ec || !fs::is_directory(dir)) {
    // If no error was reported but dir is not a directory, ENOTDIR is given as the code.
    SetError(proto::kErrorOpenFile, ec ? ec.value() : ENOTDIR, opt.dir);
    SetState(kInitEnvFailed);
    return finish();
  }

  SetState(kFetchManifest);
  // Names in the manifest are resolved against this folder URL, which ends in '/'.
  const std::string folder_url = opt.http_url + "/";
  std::string text;
  int code = 0;
  auto prep = std::make_unique<Prepared>();
  prep->folder_url = folder_url;
  if (!HttpGet(folder_url + opt.torrent, kManifestMaxBytes, &text, &code)) {
    SetError(proto::kErrorDownloadTorrent, code, folder_url + opt.torrent);
    SetState(kFetchManifestFailed);
    return finish();
  }
  std::string why;
  if (!ParseManifest(text, &prep->manifest, &why)) {
    std::fprintf(stderr, "r2uvadirod: manifest %s: %s\n", opt.torrent.c_str(), why.c_str());
    SetError(proto::kErrorDownloadTorrent, kBadContent, folder_url + opt.torrent);
    SetState(kFetchManifestFailed);
    return finish();
  }
  const Manifest& m = prep->manifest;
  {
    std::lock_guard<std::mutex> l(g_status_mu);
    g_status.total = m.total_size;
  }

  // The torrent file: the cached copy when its MD5 is the manifest's.
  SetState(kCheckTorrent);
  fs::path cached = dir / kInfoFolder / "seed.torrent";
  std::string seed;
  // A missing cache, or one whose MD5 differs, leads to a fetch; a matching cache skips the
  // network.
  if (!platform::ReadRegularFile(cached.c_str(), seed) || Md5Hex(seed.data(), seed.size()) != m.seed_md5) {
    SetState(kFetchTorrent);
    const std::string url = ResolveAgainst(folder_url, m.seed_name);
    if (!HttpGet(url, kManifestMaxBytes, &seed, &code)) {
      SetError(proto::kErrorDownloadTorrent, code, url);
      SetState(kFetchTorrentFailed);
      return finish();
    }
    if (Md5Hex(seed.data(), seed.size()) != m.seed_md5) {
      SetError(proto::kErrorDownloadTorrent, kBadContent, url);
      SetState(kFetchTorrentFailed);
      return finish();
    }
    int err = 0;
    // Only a fetched torrent that passed its MD5 check is cached.
    if (!WriteAtomically(cached, seed, &err)) {
      SetError(proto::kErrorWriteFile, err, cached.string());
      SetState(kFetchTorrentFailed);
      return finish();
    }
  }

  SetState(kAnalyseTorrent);
  lt::error_code lec;
  auto ti = std::make_shared<lt::torrent_info>(lt::span<char const>(seed.data(), static_cast<long>(seed.size())), lec,
                                               lt::from_span);
  if (lec) {
    SetError(proto::kErrorReadSeed, lec.value(), cached.string());
    SetState(kAnalyseTorrentFailed);
    return finish();
  }
  // The torrent must describe exactly the manifest's files.
  const lt::file_storage& fsx = ti->files();
  // The file count and the total size must both match before the files are compared one by one.
  bool fits = fsx.num_files() == static_cast<int>(m.files.size()) && fsx.total_size() == m.total_size;
  for (int i = 0; fits && i < fsx.num_files(); ++i) {
    lt::file_index_t fi(i);
    std::string p = fsx.file_path(fi);
    // The root folder is stripped: with several files, or a path containing '/', everything up to
    // the first slash goes, so "Game/bin/run" becomes "bin/run".
    if (fsx.num_files() > 1 || p.find('/') != std::string::npos) {
      size_t slash = p.find('/');
      p = slash == std::string::npos ? p : p.substr(slash + 1);
    }
    // Files are compared in order, the i-th torrent file against the i-th manifest entry, by path
    // and by size.
    fits = p == m.files[i].path && fsx.file_size(fi) == m.files[i].size;
  }
  if (!fits) {
    SetError(proto::kErrorReadSeed, kBadContent, cached.string());
    SetState(kAnalyseTorrentFailed);
    return finish();
  }
  // Only a repair reads the folder before the torrent exists; its result lands in prep->repair.
  if (opt.mode == proto::kModeRepair) CheckFolder(dir, prep.get(), *ti);
  prep->ti = std::move(ti);
  {
    std::lock_guard<std::mutex> l(g_prep_mu);
    // Published under g_prep_mu before finish sets g_prep_done.
    g_prepared = std::move(prep);
  }
  finish();
}

}  // namespace qm::downloader
