// One-shot compression and zip-entry exports, with the interface and results
// of the miniz functions the scripts were written against: miniz levels 0 to
// 10 (10 is zlib's 9), its flag bits, and its results (zlib-style status
// codes, 1/0, a heap block or null). Whole-buffer streams go through
// libdeflate (the same zlib format, faster than zlib's streaming code for a
// buffer held whole); zip entries through minizip.
#include <fcntl.h>
#include <libdeflate.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include "patching/exports_patching.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "runtime/export_guard.h"
#include "runtime/hooks.h"
#include "runtime/log.h"

namespace qm::patching {

namespace {

// miniz's flag bits of the zip functions.
constexpr uint32_t kZipFlagCaseSensitive = 0x0100;
constexpr uint32_t kZipFlagIgnorePath = 0x0200;
constexpr uint32_t kZipFlagCompressedData = 0x0400;
constexpr int kMinizUberLevel = 10;

int ZlibLevel(int level) {
  if (level < 0) return Z_DEFAULT_COMPRESSION;
  return std::min(level, 9);
}

// An archive file opened as a regular file only, without blocking on a FIFO
// or a device; minizip then opens the very same file through the
// descriptor's /proc name.
class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool Open(const std::string& path, int flags) {
    fd_ = platform::OpenRegularFileAt(AT_FDCWD, path.c_str(), flags);
    return fd_ >= 0;
  }
  std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// A compressor per level and a decompressor, made on first use by each
// thread that compresses (the script workers) and kept for its life: making
// one costs more than compressing a small buffer.
libdeflate_compressor* CompressorFor(int zlib_level) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> by_level[10];
  auto& slot = by_level[zlib_level];
  if (!slot) slot.reset(libdeflate_alloc_compressor(zlib_level));
  return slot.get();
}

libdeflate_decompressor* Decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

// A large output buffer that the caller has just allocated is still
// unmapped: filling it faults in one page at a time, which costs more than
// inflating or deflating into it. Huge pages for its aligned inside cut the
// faults by 512; the advice is only a hint, and memory that cannot take it
// is left as it is.
void AdviseLargeOutput(uint8_t* dest, size_t len) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (len < 2 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(dest) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(dest) + len) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Whether a script's buffers can be used: a length to read and write back,
// and a pointer behind every length that is not 0.
bool BuffersValid(const uint8_t* dest, const uint32_t* dest_len, const uint8_t* src, uint32_t src_len) {
  return dest_len != nullptr && (dest != nullptr || *dest_len == 0) && (src != nullptr || src_len == 0);
}

int Compress(uint8_t* dest, uint32_t* dest_len, const uint8_t* src, uint32_t src_len, int level) {
  AdviseLargeOutput(dest, *dest_len);
  int zlib_level = ZlibLevel(level);
  if (zlib_level == Z_DEFAULT_COMPRESSION) zlib_level = 6;
  if (libdeflate_compressor* c = CompressorFor(zlib_level)) {
    size_t n = libdeflate_zlib_compress(c, src, src_len, dest, *dest_len);
    if (n) {
      *dest_len = uint32_t(n);
      return Z_OK;
    }
    // Too little room by libdeflate's reckoning; below its bound zlib may
    // still fit the stream exactly, so a tight buffer gets zlib's answer.
    if (*dest_len >= libdeflate_zlib_compress_bound(c, src_len)) return Z_BUF_ERROR;
  }
  uLongf out = *dest_len;
  int rc = compress2(dest, &out, src, uLong(src_len), zlib_level);
  if (rc == Z_OK) *dest_len = uint32_t(out);
  return rc;
}

int Uncompress(uint8_t* dest, uint32_t* dest_len, const uint8_t* src, uint32_t src_len) {
  libdeflate_decompressor* d = Decompressor();
  if (!d) {
    uLongf out = *dest_len;
    int rc = uncompress(dest, &out, src, uLong(src_len));
    if (rc == Z_OK) *dest_len = uint32_t(out);
    return rc;
  }
  AdviseLargeOutput(dest, *dest_len);
  size_t out = 0;
  switch (libdeflate_zlib_decompress(d, src, src_len, dest, *dest_len, &out)) {
    case LIBDEFLATE_SUCCESS:
      *dest_len = uint32_t(out);
      return Z_OK;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return Z_BUF_ERROR;
    default:
      return Z_DATA_ERROR;
  }
}

bool AddToArchive(const char* zip_filename, const char* archive_name, const void* buf, uint64_t buf_size,
                  const void* comment, uint16_t comment_size, uint32_t level_and_flags) {
  if (int32_t(level_and_flags) < 0) level_and_flags = 6;
  int level = int(level_and_flags & 0xF);
  if (!zip_filename || !archive_name || level > kMinizUberLevel) return false;
  if ((buf_size && !buf) || (comment_size && !comment)) return false;
  if (level_and_flags & kZipFlagCompressedData) return false;  // raw deflate input is not taken
  if (archive_name[0] == '/') return false;

  // minizip takes the entry comment as a C text: it ends at a NUL byte.
  std::string comment_text;
  if (comment_size) comment_text.assign(static_cast<const char*>(comment), comment_size);
  std::string path = platform::ToSystemPath(zip_filename);
  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  // An existing archive is reached through a descriptor that was checked to
  // be a regular file, opened without blocking.
  RegularFile existing;
  if (exists && !existing.Open(path, O_RDWR)) return false;
  zipFile zf = zipOpen64(exists ? existing.ProcPath().c_str() : path.c_str(),
                         exists ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE);
  if (!zf) return false;

  zip_fileinfo info;
  memset(&info, 0, sizeof info);
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  info.tmz_date.tm_sec = unsigned(lt.tm_sec);
  info.tmz_date.tm_min = unsigned(lt.tm_min);
  info.tmz_date.tm_hour = unsigned(lt.tm_hour);
  info.tmz_date.tm_mday = unsigned(lt.tm_mday);
  info.tmz_date.tm_mon = unsigned(lt.tm_mon);
  info.tmz_date.tm_year = unsigned(lt.tm_year + 1900);

  int method = level == 0 ? 0 : Z_DEFLATED;
  bool ok = zipOpenNewFileInZip64(zf, archive_name, &info, nullptr, 0, nullptr, 0,
                                  comment_size ? comment_text.c_str() : nullptr, method, ZlibLevel(level),
                                  buf_size >= 0xffffffffu ? 1 : 0) == ZIP_OK;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint64_t left = buf_size;
  while (ok && left > 0) {
    unsigned n = unsigned(std::min<uint64_t>(left, 1u << 30));
    ok = zipWriteInFileInZip(zf, p, n) == ZIP_OK;
    p += n;
    left -= n;
  }
  if (ok) ok = zipCloseFileInZip(zf) == ZIP_OK;
  bool closed = zipClose(zf, nullptr) == ZIP_OK;
  ok = ok && closed;
  if (!ok && !exists) unlink(path.c_str());
  return ok;
}

// The entry name compared under the lookup flags.
bool NameMatches(const char* entry, const char* wanted, uint32_t flags) {
  if (flags & kZipFlagIgnorePath) {
    const char* last = entry;
    for (const char* q = entry; *q; ++q)
      if (*q == '/' || *q == '\\' || *q == ':') last = q + 1;
    entry = last;
  }
  return (flags & kZipFlagCaseSensitive) ? strcmp(entry, wanted) == 0 : strcasecmp(entry, wanted) == 0;
}

void* ExtractToHeap(const char* zip_filename, const char* archive_name, uint64_t* size, uint32_t flags) {
  if (size) *size = 0;
  if (!zip_filename || !archive_name) return nullptr;
  RegularFile archive;
  if (!archive.Open(platform::ToSystemPath(zip_filename), O_RDONLY)) return nullptr;
  unzFile uf = unzOpen64(archive.ProcPath().c_str());
  if (!uf) return nullptr;
  void* result = nullptr;
  char name[1024];
  unz_file_info64 info;
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    if (!NameMatches(name, archive_name, flags)) continue;
    if (info.flag & 1) break;  // encrypted entries are not read
    uint64_t want = info.uncompressed_size;
    if (want > SIZE_MAX - 1 || unzOpenCurrentFile(uf) != UNZ_OK) break;
    uint8_t* block = static_cast<uint8_t*>(malloc(size_t(want) + 1));
    bool ok = block != nullptr;
    uint64_t got = 0;
    while (ok && got < want) {
      unsigned n = unsigned(std::min<uint64_t>(want - got, 1u << 30));
      int r = unzReadCurrentFile(uf, block + got, n);
      if (r <= 0)
        ok = false;
      else
        got += uint64_t(r);
    }
    // The entry holds exactly its recorded size, and its CRC matches.
    uint8_t extra;
    if (ok && unzReadCurrentFile(uf, &extra, 1) != 0) ok = false;
    if (unzCloseCurrentFile(uf) != UNZ_OK) ok = false;
    if (ok) {
      result = block;
      if (size) *size = want;
    } else {
      free(block);
    }
    break;
  }
  unzClose(uf);
  return result;
}

}  // namespace

}  // namespace qm::patching

QM_EXPORT int32_t qm_compress(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen) {
  return qm::runtime::ExportBarrier<int32_t>(Z_MEM_ERROR, [&]() -> int32_t {
    if (!qm::patching::BuffersValid(dest, destLen, src, srcLen)) {
      qm::runtime::LogInvalidParameter("qm_compress");
      return Z_STREAM_ERROR;
    }
    return qm::patching::Compress(dest, destLen, src, srcLen, -1);
  });
}

QM_EXPORT int32_t qm_compress2(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen, int32_t level) {
  return qm::runtime::ExportBarrier<int32_t>(Z_MEM_ERROR, [&]() -> int32_t {
    if (!qm::patching::BuffersValid(dest, destLen, src, srcLen)) {
      qm::runtime::LogInvalidParameter("qm_compress2");
      return Z_STREAM_ERROR;
    }
    return qm::patching::Compress(dest, destLen, src, srcLen, level);
  });
}

QM_EXPORT int32_t qm_uncompress(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen) {
  return qm::runtime::ExportBarrier<int32_t>(Z_MEM_ERROR, [&]() -> int32_t {
    if (!qm::patching::BuffersValid(dest, destLen, src, srcLen)) {
      qm::runtime::LogInvalidParameter("qm_uncompress");
      return Z_STREAM_ERROR;
    }
    return qm::patching::Uncompress(dest, destLen, src, srcLen);
  });
}

QM_EXPORT int32_t qm_zip_add_mem_to_archive_file_in_place(const char* zipFilename, const char* archiveName,
                                                          const void* buf, uint64_t bufSize, const void* comment,
                                                          uint16_t commentSize, uint32_t levelAndFlag) {
  return qm::runtime::ExportBarrier<int32_t>(
      0,
      [&]() -> int32_t {
        return qm::patching::AddToArchive(zipFilename, archiveName, buf, bufSize, comment, commentSize, levelAndFlag)
                   ? 1
                   : 0;
      },
      [&] {
        const char* title = "qm_zip_add_mem_to_archive_file_in_place";
        const char* detail = "qm_zip_add_mem_to_archive_file_in_place crashed";
        qm::runtime::ReportScriptError(title, detail);
      });
}

QM_EXPORT void* qm_zip_extract_archive_file_to_heap(const char* zipFilename, const char* archiveName, uint64_t* size,
                                                    uint32_t flags) {
  return qm::runtime::ExportBarrier<void*>(
      nullptr, [&]() -> void* { return qm::patching::ExtractToHeap(zipFilename, archiveName, size, flags); });
}

QM_EXPORT void qm_zip_free(void* block) {
  qm::runtime::ExportBarrier([&] { free(block); });
}
