/*
 * Reads zip archives, from a file or from a memory buffer, through minizip, and extracts single
 * entries to files. A ZipReader handle keeps minizip's position as a forward cursor and caches the
 * last entry described, so that GetZipEntry and UnzipEntryToFile move forward cheaply and a
 * repeated query costs nothing. Extraction opens the entry raw and does the rest itself: it
 * decrypts with the password's keys, inflates, and checks the size and CRC before the file gets
 * its times. Each handle ends with CloseZipReader, which also closes any entry left open.
 */
#include "archive/zip_reader.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "platform/zip_crypt.h"
#include "platform/zip_memory.h"

namespace qm::archive {

// The state behind a ZipHandle. memory is a member so that the address handed to the in-memory
// open stays valid for as long as the handle does.
struct ZipReader {
  unzFile zip = nullptr;
  platform::zipmem::ZipMemoryStream memory{};
  bool entry_open = false;
  int32_t cursor = -1;  // index of minizip's current entry, -1 when unknown
  int32_t count = 0;
  // have_last, last and last_info cache the latest Describe; every move of the cursor clears
  // have_last.
  bool have_last = false;
  ZipEntry last{};
  unz_file_info64 last_info{};
  bool has_password = false;
  std::string password;
  std::vector<uint8_t> buffer;  // 16 KiB, from the first extraction on
  std::string base;             // system path of the base folder, ending in '/'
};

namespace {

// How much raw entry data each read takes from minizip, and the size of the inflate output buffer.
constexpr size_t kBufferSize = 16 * 1024;
// The Unix epoch in the 100-nanosecond units of entry times; the conversions use 10,000,000 units
// per second.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// --- file layer under minizip: a regular file opened for reading ----------

voidpf ZCALLBACK FileOpen(voidpf, const void* name, int) {
  // The mode minizip asks for is ignored: the archive is always opened read-only in binary mode.
  return platform::FopenRegularFile(static_cast<const char*>(name), "rb");
}
uLong ZCALLBACK FileRead(voidpf, voidpf stream, void* buf, uLong size) {
  return static_cast<uLong>(fread(buf, 1, size, static_cast<FILE*>(stream)));
}
// The file layer never writes: archives are only read.
uLong ZCALLBACK FileWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK FileTell(voidpf, voidpf stream) {
  off_t pos = ftello(static_cast<FILE*>(stream));
  // An ftello failure is passed on as all ones.
  return pos < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(pos);
}
long ZCALLBACK FileSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
  // An offset that would not fit off_t is refused before the cast instead of turning negative.
  if (offset > static_cast<ZPOS64_T>(INT64_MAX)) return -1;
  return fseeko(static_cast<FILE*>(stream), static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}
int ZCALLBACK FileClose(voidpf, voidpf stream) { return fclose(static_cast<FILE*>(stream)); }
int ZCALLBACK FileError(voidpf, voidpf stream) { return ferror(static_cast<FILE*>(stream)); }

std::string CurrentFolder() {
  std::vector<char> buf(PATH_MAX);
  // If the current folder cannot be read, relative targets resolve against "./".
  if (!getcwd(buf.data(), buf.size())) return "./";
  std::string folder(buf.data());
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// A launcher path (UTF-16) as a system path; false when GBK cannot hold it.
bool SystemPathOf(const std::u16string& path, std::string& out) {
  bool lossy = false;
  std::string gbk = platform::cp::Utf16ToGbk(path, '?', &lossy);
  // A replaced character or an embedded NUL would make the C-string path name another file, so
  // either one refuses the path.
  if (lossy || gbk.find('\0') != std::string::npos) return false;
  out = platform::ToSystemPath(gbk);
  return true;
}

bool IsAbsoluteLauncherPath(const std::u16string& folder_part) {
  // A leading slash or backslash, or ':' as the second character (a drive-letter path), counts as
  // absolute.
  return (!folder_part.empty() && (folder_part[0] == u'\\' || folder_part[0] == u'/')) ||
         (folder_part.size() > 1 && folder_part[1] == u':');
}

// Makes every missing folder of `sys_path` up to (and with `whole`, including)
// its last component. Failures are left to the following file creation.
void MakeFolders(const std::string& sys_path, bool whole) {
  // Starts at 1 so that a leading '/' never asks for an empty path. Example: "/tmp/a/f.txt" makes
  // "/tmp" and "/tmp/a"; errors, such as a folder that exists already, are ignored.
  for (size_t i = 1; i < sys_path.size(); ++i) {
    if (sys_path[i] == '/') mkdir(sys_path.substr(0, i).c_str(), 0777);
  }
  if (whole) mkdir(sys_path.c_str(), 0777);
}

uint64_t UnixToFileTime(int64_t seconds) { return static_cast<uint64_t>(seconds) * 10000000ull + kUnixEpochAsFileTime; }

// The DOS date and time (minizip's date << 16 | time) read as local time.
uint64_t DosTimeToFileTime(uLong dos) {
  unsigned date = static_cast<unsigned>(dos >> 16), time_part = static_cast<unsigned>(dos & 0xffff);
  struct tm t {};
  // DOS years count from 1980 and tm_year from 1900, hence the 80; DOS months start at 1, tm_mon
  // at 0; DOS seconds are stored halved.
  t.tm_year = static_cast<int>((date >> 9) & 0x7f) + 80;
  t.tm_mon = static_cast<int>((date >> 5) & 0x0f) - 1;
  t.tm_mday = static_cast<int>(date & 0x1f);
  t.tm_hour = static_cast<int>((time_part >> 11) & 0x1f);
  t.tm_min = static_cast<int>((time_part >> 5) & 0x3f);
  t.tm_sec = static_cast<int>(time_part & 0x1f) * 2;
  // -1 lets mktime decide whether daylight saving applies to that local time.
  t.tm_isdst = -1;
  time_t seconds = mktime(&t);
  // A date mktime rejects maps to the Unix epoch instead of failing.
  if (seconds == static_cast<time_t>(-1)) seconds = 0;
  return UnixToFileTime(seconds);
}

uint32_t Le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
// The top byte is widened before its shift so that a set high bit does not overflow int.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// The extended-timestamp block ("UT") of a local extra field replaces the
// times it carries.
void ApplyExtendedTimestamp(const std::vector<uint8_t>& extra, ZipEntry& e) {
  size_t len = extra.size();
  // Blocks are a 2-byte id, a 2-byte size and their data; the loop needs at least one byte past a
  // block header and stops at the first UT block.
  for (size_t pos = 0; pos + 4 < len;) {
    uint32_t id = Le16(&extra[pos]);
    size_t size = Le16(&extra[pos + 2]);
    if (id == 0x5455) {
      const uint8_t* data = &extra[pos + 4];
      // A size larger than what is left of the field is cut to what is left.
      size_t avail = std::min(size, len - (pos + 4));
      if (avail < 1) return;
      uint8_t flags = data[0];
      size_t p = 1;
      uint64_t* fields[3] = {&e.modification_time, &e.access_time, &e.creation_time};
      // Flag bits 0, 1 and 2 mark modification, access and creation times, each as 4 bytes of Unix
      // seconds, in that order. Example: flags 5 with 9 data bytes set modification and creation;
      // a time cut short leaves the earlier ones set.
      for (int bit = 0; bit < 3; ++bit) {
        if (!(flags & (1 << bit))) continue;
        if (p + 4 > avail) return;
        *fields[bit] = UnixToFileTime(Le32(data + p));
        p += 4;
      }
      return;
    }
    pos += 4 + size;
  }
}

uint32_t AttributesOf(const unz_file_info64& info) {
  // The upper byte of the version made by names the creating host; for hosts 0, 7, 11 and 14 the
  // low attribute bits are taken as they are, masked to the five kZipAttr flags.
  unsigned host = static_cast<unsigned>(info.version >> 8) & 0xff;
  uint32_t out = 0;
  if (host == 0 || host == 7 || host == 11 || host == 14) {
    out = static_cast<uint32_t>(info.external_fa) &
          (kZipAttrReadOnly | kZipAttrHidden | kZipAttrSystem | kZipAttrDirectory | kZipAttrArchive);
  } else {
    // Other hosts' flags come from the high attribute bits: one marks a directory, and without the
    // other the entry is read-only; Archive is always set.
    if (info.external_fa & 0x40000000u) out |= kZipAttrDirectory;
    if (!(info.external_fa & 0x00800000u)) out |= kZipAttrReadOnly;
    out |= kZipAttrArchive;
  }
  return out;
}

// Sizes above INT32_MAX are reported as INT32_MAX; extraction checks against the unclamped sizes
// in last_info.
int32_t ClampSize(ZPOS64_T size) { return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size); }

void CloseEntryData(ZipReader* r) {
  if (r->entry_open) {
    unzCloseCurrentFile(r->zip);
    r->entry_open = false;
  }
}

// Takes ownership of r: on any failure it closes minizip if it opened, frees r and returns null.
// The entry count is clamped like sizes, and base is the current folder at open time, so relative
// extraction targets resolve against that folder even if the process changes folder later.
ZipHandle Finish(ZipReader* r, const char* password) {
  if (!r->zip) {
    delete r;
    return nullptr;
  }
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(r->zip, &global) != UNZ_OK) {
    unzClose(r->zip);
    delete r;
    return nullptr;
  }
  r->count = global.number_entry > INT32_MAX ? INT32_MAX : static_cast<int32_t>(global.number_entry);
  if (password) {
    r->has_password = true;
    r->password = password;
  }
  r->base = CurrentFolder();
  return r;
}

// Moves minizip to entry `index` and describes it into r->last.
ZipResult Describe(ZipReader* r, int32_t index) {
  // Minizip only steps forward, so a target before the cursor, or an unknown cursor, restarts at
  // the first entry. Example: cursor 5 and index 3 go to the first entry, then take three steps.
  if (r->cursor < 0 || r->cursor > index) {
    r->have_last = false;
    if (unzGoToFirstFile(r->zip) != UNZ_OK) return kZipOpenFailed;
    r->cursor = 0;
  }
  while (r->cursor < index) {
    r->have_last = false;
    if (unzGoToNextFile(r->zip) != UNZ_OK) {
      // A failed step leaves the position unknown; -1 forces a restart on the next call.
      r->cursor = -1;
      return kZipOpenFailed;
    }
    ++r->cursor;
  }
  if (r->have_last && r->last.index == index) return kZipOk;

  unz_file_info64 info{};
  char raw_name[260];
  if (unzGetCurrentFileInfo64(r->zip, &info, raw_name, sizeof raw_name, nullptr, 0, nullptr, 0) != UNZ_OK)
    return kZipOpenFailed;
  // The name is limited to the buffer and cut at any embedded NUL.
  size_t name_len = std::min<size_t>(info.size_filename, sizeof raw_name);
  name_len = strnlen(raw_name, name_len);

  // The local header must agree with the central directory; then the local
  // extra field is read whole.
  int method = 0, level = 0;
  // Raw mode (the last argument 1) leaves decryption and inflate to CopyEntryData; the local extra
  // field can only be read while the entry is open.
  if (unzOpenCurrentFile2(r->zip, &method, &level, 1) != UNZ_OK) return kZipLocalHeader;
  std::vector<uint8_t> extra;
  // The first call, with no buffer, asks only for the size.
  int extra_size = unzGetLocalExtrafield(r->zip, nullptr, 0);
  if (extra_size < 0) {
    unzCloseCurrentFile(r->zip);
    return kZipLocalExtra;
  }
  if (extra_size > 0) {
    extra.resize(static_cast<size_t>(extra_size));
    int got = unzGetLocalExtrafield(r->zip, extra.data(), static_cast<unsigned>(extra.size()));
    if (got != extra_size) {
      unzCloseCurrentFile(r->zip);
      return kZipLocalExtra;
    }
  }
  unzCloseCurrentFile(r->zip);

  ZipEntry e{};
  e.index = index;
  // The name is cleaned before it is stored so that it cannot climb out of a target folder, then
  // cut to 259 units to leave room for the terminator.
  std::u16string name = CleanZipEntryName(platform::cp::Utf8ToUtf16(std::string_view(raw_name, name_len)));
  if (name.size() > 259) name.resize(259);
  std::copy(name.begin(), name.end(), e.name);
  e.name[name.size()] = u'\0';
  e.attributes = AttributesOf(info);
  e.compressed_size = ClampSize(info.compressed_size);
  e.uncompressed_size = ClampSize(info.uncompressed_size);
  // All three times start as the DOS time; a UT block may then replace some of them.
  e.access_time = e.creation_time = e.modification_time = DosTimeToFileTime(info.dosDate);
  ApplyExtendedTimestamp(extra, e);
  r->last = e;
  r->last_info = info;
  r->have_last = true;
  return kZipOk;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    // An interrupted write is retried and a partial write goes on with the rest; a write of
    // nothing fails.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Streams the open entry's raw data through decryption and inflate into fd.
ZipResult CopyEntryData(ZipReader* r, const unz_file_info64& info, int fd) {
  // Only stored (0) and deflated entries can be extracted.
  if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) return kZipDataError;
  const bool encrypted = (info.flag & 1) != 0;
  if (encrypted && !r->has_password) return kZipPassword;
  if (r->buffer.empty()) r->buffer.resize(kBufferSize);
  uint8_t* in = r->buffer.data();
  // Stored data is written straight from the read buffer, so only deflate needs an output buffer.
  std::vector<uint8_t> out(info.compression_method == 0 ? 0 : kBufferSize);

  // Built even for unencrypted entries; Decrypt is then given zero bytes.
  platform::zipcrypt::ZipDecrypter keys(r->password);
  uint8_t header[platform::zipcrypt::kHeaderSize];
  // Unencrypted data starts with the header counted as read, so no data bytes are taken for it.
  size_t header_got = encrypted ? 0 : platform::zipcrypt::kHeaderSize;

  z_stream zs{};
  bool inflating = info.compression_method == Z_DEFLATED;
  // Negative window bits select raw deflate without a zlib header, which is how zip stores it.
  if (inflating && inflateInit2(&zs, -MAX_WBITS) != Z_OK) return kZipDataError;
  bool stream_end = !inflating;
  uint64_t written = 0;
  uLong crc = crc32(0L, nullptr, 0);
  ZipResult result = kZipOk;

  for (;;) {
    int got = unzReadCurrentFile(r->zip, in, kBufferSize);
    if (got < 0) {
      result = kZipDataError;
      break;
    }
    if (got == 0) break;
    size_t n = static_cast<size_t>(got);
    keys.Decrypt(in, encrypted ? n : 0);
    size_t start = 0;
    while (header_got < platform::zipcrypt::kHeaderSize && start < n) header[header_got++] = in[start++];
    // Checked once, in the read that completes the header (start > 0); a mismatch is reported as a
    // password failure.
    if (encrypted && header_got == platform::zipcrypt::kHeaderSize && start > 0 &&
        header[platform::zipcrypt::kHeaderSize - 1] !=
            platform::zipcrypt::HeaderCheckByte(info.flag, info.crc, info.dosDate)) {
      result = kZipPassword;
      break;
    }
    const uint8_t* data = in + start;
    size_t size = n - start;
    if (!inflating) {
      // Stored data longer than its declared size fails before anything past that size is written.
      if (written + size > info.uncompressed_size) {
        result = kZipDataError;
        break;
      }
      crc = crc32(crc, data, static_cast<uInt>(size));
      if (!WriteAll(fd, data, size)) {
        result = kZipWriteFailed;
        break;
      }
      written += size;
      continue;
    }
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    while (zs.avail_in > 0 && !stream_end) {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        result = kZipDataError;
        break;
      }
      size_t produced = out.size() - zs.avail_out;
      if (written + produced > info.uncompressed_size) {
        result = kZipDataError;
        break;
      }
      crc = crc32(crc, out.data(), static_cast<uInt>(produced));
      if (!WriteAll(fd, out.data(), produced)) {
        result = kZipWriteFailed;
        break;
      }
      written += produced;
      if (rc == Z_STREAM_END) stream_end = true;
      // Z_BUF_ERROR with no output means inflate needs more input, so the next chunk is read.
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
    if (result != kZipOk) break;
    if (stream_end && zs.avail_in > 0) {
      result = kZipDataError;  // bytes after the end of the deflate stream
      break;
    }
  }
  if (inflating) {
    // Whatever inflate still holds once the input is used up.
    while (result == kZipOk && !stream_end) {
      zs.next_in = nullptr;
      zs.avail_in = 0;
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      size_t produced = out.size() - zs.avail_out;
      // No output and no stream end means inflate can make no progress; the end check below then
      // fails the entry.
      if (produced == 0 && rc != Z_STREAM_END) break;
      if (written + produced > info.uncompressed_size) {
        result = kZipDataError;
        break;
      }
      crc = crc32(crc, out.data(), static_cast<uInt>(produced));
      if (!WriteAll(fd, out.data(), produced)) result = kZipWriteFailed;
      written += produced;
      if (rc == Z_STREAM_END) stream_end = true;
    }
    inflateEnd(&zs);
  }
  // Encrypted data shorter than its own header is an error.
  if (result == kZipOk && header_got < platform::zipcrypt::kHeaderSize) result = kZipDataError;
  // Success needs the deflate end (true from the start for stored data), exactly the declared size
  // and a matching CRC.
  if (result == kZipOk && (!stream_end || written != info.uncompressed_size || crc != info.crc)) result = kZipDataError;
  return result;
}

timespec FileTimeToTimespec(uint64_t ft) {
  timespec ts{};
  // Times before the Unix epoch become a zero timespec, the epoch itself.
  if (ft < kUnixEpochAsFileTime) return ts;
  uint64_t units = ft - kUnixEpochAsFileTime;
  ts.tv_sec = static_cast<time_t>(units / 10000000ull);
  ts.tv_nsec = static_cast<long>((units % 10000000ull) * 100);
  return ts;
}

}  // namespace

// Strips from the front drive prefixes, separators and "../" steps, and skips past each inner
// parent step with everything before it. Example: "C:\a\..\b\..\c.txt" goes to "\a\..\b\..\c.txt",
// then "a\..\b\..\c.txt", then "b\..\c.txt", then "c.txt". Any character followed by ':' counts as
// a prefix, so "x:y" becomes "y".
std::u16string CleanZipEntryName(std::u16string name) {
  static const char16_t* const kParentSteps[] = {u"\\..\\", u"\\../", u"/../", u"/..\\"};
  size_t pos = 0;
  for (;;) {
    std::u16string_view rest(name.data() + pos, name.size() - pos);
    if (rest.size() >= 2 && rest[1] == u':') {
      pos += 2;
      continue;
    }
    if (!rest.empty() && (rest[0] == u'\\' || rest[0] == u'/')) {
      pos += 1;
      continue;
    }
    if (rest.size() >= 3 && rest[0] == u'.' && rest[1] == u'.' && (rest[2] == u'\\' || rest[2] == u'/')) {
      pos += 3;
      continue;
    }
    bool stepped = false;
    for (const char16_t* step : kParentSteps) {
      size_t at = rest.find(step);
      if (at != std::u16string_view::npos) {
        pos += at + 4;
        stepped = true;
        break;
      }
    }
    if (!stepped) break;
  }
  std::u16string out = name.substr(pos);
  // A last step up ("..", "a/..") leaves nothing inside the folder.
  if (out == u".." || (out.size() >= 3 && out.compare(out.size() - 2, 2, u"..") == 0 &&
                       (out[out.size() - 3] == u'/' || out[out.size() - 3] == u'\\')))
    out.clear();
  return out;
}

// A null path, a path GBK cannot hold, or a failed minizip open all return null.
ZipHandle OpenZip(const char16_t* path, const char* password) {
  if (!path) return nullptr;
  std::string sys_path;
  if (!SystemPathOf(path, sys_path)) return nullptr;
  auto* r = new ZipReader;
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = FileOpen;
  funcs.zread_file = FileRead;
  funcs.zwrite_file = FileWrite;
  funcs.ztell64_file = FileTell;
  funcs.zseek64_file = FileSeek;
  funcs.zclose_file = FileClose;
  funcs.zerror_file = FileError;
  r->zip = unzOpen2_64(sys_path.c_str(), &funcs);
  return Finish(r, password);
}

ZipHandle OpenZipInMemory(const uint8_t* data, size_t size, const char* password) {
  auto* r = new ZipReader;
  // The stream starts at position 0 of the caller's data and size.
  r->memory = platform::zipmem::ZipMemoryStream{data, size, 0};
  r->zip = platform::zipmem::OpenZipInMemory(&r->memory, "memory.zip");
  return Finish(r, password);
}

ZipResult GetZipEntry(ZipHandle r, int32_t index, ZipEntry* entry) {
  if (!entry) return kZipBadArguments;
  // A non-null entry is cleared first, so it reads as empty after a failure.
  entry->index = 0;
  entry->name[0] = u'\0';
  entry->uncompressed_size = 0;
  if (!r) return kZipBadArguments;
  // Valid indexes run from 0 to count - 1; -1 asks for the count.
  if (index < -1 || index >= r->count) return kZipBadArguments;
  CloseEntryData(r);
  // For -1, entry->index carries the entry count and every other field is zero.
  if (index == -1) {
    *entry = ZipEntry{};
    entry->index = r->count;
    return kZipOk;
  }
  // A repeated query is answered from the cache without moving minizip.
  if (r->have_last && r->last.index == index) {
    *entry = r->last;
    return kZipOk;
  }
  ZipResult rc = Describe(r, index);
  if (rc == kZipOk) *entry = r->last;
  return rc;
}

ZipResult UnzipEntryToFile(ZipHandle r, int32_t index, const char16_t* path) {
  if (!r || !path || index < 0 || index >= r->count) return kZipBadArguments;
  CloseEntryData(r);
  // Describe also leaves minizip on the entry, which the raw open below depends on.
  ZipResult rc = Describe(r, index);
  if (rc != kZipOk) return rc;
  const ZipEntry entry = r->last;
  const unz_file_info64 info = r->last_info;

  std::u16string target(path);
  size_t cut = target.find_last_of(u"\\/");
  std::u16string folder_part = cut == std::u16string::npos ? std::u16string() : target.substr(0, cut + 1);
  std::string sys_target;
  if (!SystemPathOf(target, sys_target)) return kZipOpenFailed;
  // Only the folder part decides; a target without one is relative too and is joined onto the base
  // folder recorded at open.
  if (!IsAbsoluteLauncherPath(folder_part)) sys_target = r->base + sys_target;

  // Directory entries only create their folders: no data is read and no times are set.
  if (entry.attributes & kZipAttrDirectory) {
    MakeFolders(sys_target, true);
    return kZipOk;
  }
  MakeFolders(sys_target, false);

  // Always a new file: a link (or anything else that is not a regular file)
  // at the target is removed first, never followed.
  struct stat st {};
  if (lstat(sys_target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) unlink(sys_target.c_str());
  // Read-only entries get 0444 and others 0666, both reduced by the umask; O_TRUNC empties a
  // regular file already there.
  mode_t mode = (entry.attributes & kZipAttrReadOnly) ? 0444 : 0666;
  int fd = platform::OpenRegularFileAt(AT_FDCWD, sys_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (fd < 0) return kZipOpenFailed;

  int method = 0, level = 0;
  if (unzOpenCurrentFile2(r->zip, &method, &level, 1) != UNZ_OK) {
    rc = kZipLocalHeader;
  } else {
    r->entry_open = true;
    rc = CopyEntryData(r, info, fd);
  }
  if (rc == kZipOk) {
    timespec times[2] = {FileTimeToTimespec(entry.access_time), FileTimeToTimespec(entry.modification_time)};
    // Times are set only after a complete extraction, and only access and modification, since a
    // file has no settable creation time here.
    futimens(fd, times);
  }
  // A close failure counts as a write failure only when nothing failed before it.
  if (close(fd) != 0 && rc == kZipOk) rc = kZipWriteFailed;
  CloseEntryData(r);
  // On any failure the target is removed, so no partial file stays; a regular file that was
  // already there was truncated and goes too.
  if (rc != kZipOk) unlink(sys_target.c_str());
  return rc;
}

ZipResult CloseZipReader(ZipHandle r) {
  if (!r) return kZipBadArguments;
  // Any entry still open is closed before the archive is closed.
  CloseEntryData(r);
  unzClose(r->zip);
  delete r;
  return kZipOk;
}

}  // namespace qm::archive
