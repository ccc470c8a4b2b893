/*
 * Decides, before a repair, which files and torrent pieces already on disk are correct.
 * CheckBeforeRepair first hashes every file with Md5OfFiles, largest first, and compares the
 * results with the manifest's MD5s. A piece lying wholly inside matching files counts as present
 * without being read. Every other piece is read back through PieceIntact and compared with the
 * torrent's SHA-1, spread over threads by ForEachOnThreads. Manifest file i is taken as torrent
 * file i.
 */
#include "downloader/repair_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <thread>

#include <openssl/evp.h>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/info_hash.hpp>

#include "downloader/fetch.h"
#include "downloader/md5_lanes.h"
#include "platform/regular_file.h"

namespace qm::downloader {

namespace fs = std::filesystem;

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext NewDigest(const EVP_MD* md) {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A context that fails to initialise is dropped, so callers only need to test for null.
  if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) ctx.reset();
  return ctx;
}

// Runs work(i) for every i below n on up to `threads` threads, each taking
// the next index as it becomes free.
template <typename Work>
void ForEachOnThreads(size_t n, int threads, Work work) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next++; i < n; i = next++) work(i);
  };
  std::vector<std::thread> pool;
  // The calling thread is one of the workers: n = 5 with threads = 8 starts 4 extra threads, and n
  // = 0 starts none while run returns at once.
  size_t extra = std::min<size_t>(n, static_cast<size_t>(std::max(threads, 1))) - (n > 0 ? 1 : 0);
  for (size_t t = 0; t < extra; ++t) pool.emplace_back(run);
  run();
  for (std::thread& t : pool) t.join();
}

// Reads exactly `size` bytes at `offset`; false on a short file or an error.
bool ReadAt(int fd, int64_t offset, char* out, int64_t size) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, static_cast<size_t>(size), offset);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the file ended before `size` bytes were read, which counts as a failure.
    if (n <= 0) return false;
    out += n;
    offset += n;
    size -= n;
  }
  return true;
}

// Whether the piece on disk has the torrent's SHA-1.
bool PieceIntact(const fs::path& dir, const std::vector<ManifestFile>& files, const lt::torrent_info& ti,
                 lt::piece_index_t piece, std::vector<char>* buf, std::atomic<int64_t>* done) {
  const int size = ti.piece_size(piece);
  buf->resize(static_cast<size_t>(size));
  int64_t at = 0;
  // map_block splits the piece into per-file slices in order, so the bytes land in buf back to
  // back; each slice's file is opened and closed on its own.
  for (const lt::file_slice& s : ti.files().map_block(piece, 0, size)) {
    int fd = platform::OpenRegularFileForRead(
        (dir / files[static_cast<size_t>(static_cast<int>(s.file_index))].path).c_str());
    if (fd < 0) return false;
    bool ok = ReadAt(fd, s.offset, buf->data() + at, s.size);
    ::close(fd);
    if (!ok) return false;
    at += s.size;
    *done += s.size;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  DigestContext ctx = NewDigest(EVP_sha1());
  if (!ctx || EVP_DigestUpdate(ctx.get(), buf->data(), buf->size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
    return false;
  const lt::sha1_hash want = ti.hash_for_piece(piece);
  // Both the digest length and its bytes must match the stored piece hash.
  return len == want.size() && std::equal(md, md + len, reinterpret_cast<const unsigned char*>(want.data()));
}

}  // namespace

RepairCheck CheckBeforeRepair(const fs::path& dir, const std::vector<ManifestFile>& files, const lt::torrent_info& ti,
                              int threads, std::atomic<int64_t>* done) {
  RepairCheck r;
  const lt::file_storage& fsx = ti.files();
  // The result is usable only for a v1-only torrent with as many files as the manifest; otherwise
  // the default RepairCheck comes back with usable unset.
  if (!ti.info_hashes().has_v1() || ti.info_hashes().has_v2() || fsx.num_files() != static_cast<int>(files.size()))
    return r;

  // Every file once, the largest first so that the threads end together.
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // stable_sort keeps manifest order among equal sizes, and order[k] maps result k of Md5OfFiles
  // back to its manifest index.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files[a].size > files[b].size; });
  std::vector<fs::path> paths;
  for (size_t i : order) paths.push_back(dir / files[i].path);
  std::vector<std::string> md5 = Md5OfFiles(paths, threads, done);
  std::vector<char> intact(files.size(), 0);
  // An empty MD5 marks a file that could not be opened or read, so it never counts as intact.
  for (size_t k = 0; k < order.size(); ++k) intact[order[k]] = !md5[k].empty() && md5[k] == files[order[k]].md5;
  r.intact.assign(intact.begin(), intact.end());

  // The pieces wholly inside intact files are intact; the others are hashed.
  const int pieces = ti.num_pieces();
  r.have.resize(pieces, false);
  std::vector<lt::piece_index_t> doubtful;
  for (int i = 0; i < pieces; ++i) {
    lt::piece_index_t p(i);
    bool whole = true;
    // A piece spanning the boundary between an intact file and a changed one stays doubtful and is
    // read.
    for (const lt::file_slice& s : fsx.map_block(p, 0, ti.piece_size(p)))
      whole = whole && intact[static_cast<size_t>(static_cast<int>(s.file_index))];
    if (whole)
      r.have.set_bit(p);
    else
      doubtful.push_back(p);
  }
  // One char per piece rather than std::vector<bool>, so threads storing different entries never
  // share a packed word.
  std::vector<char> good(doubtful.size(), 0);
  ForEachOnThreads(doubtful.size(), threads, [&](size_t k) {
    // Each thread keeps its buffer across pieces, so its capacity carries over instead of being
    // allocated anew for every piece.
    thread_local std::vector<char> buf;
    good[k] = PieceIntact(dir, files, ti, doubtful[k], &buf, done);
  });
  for (size_t k = 0; k < doubtful.size(); ++k)
    if (good[k]) r.have.set_bit(doubtful[k]);
  // Only a run that reaches this point marks the result usable.
  r.usable = true;
  return r;
}

}  // namespace qm::downloader
