// The zip reader kit: a small reader of zip archives on disk behind a handle
// (open, describe an entry, extract an entry to a file, close), used by the
// crash-archive analysis to find and extract the dump inside a crash archive.
// minizip walks the entries; the entry data is read raw and decrypted
// (traditional zip encryption), inflated and checked here.
//
// Paths are UTF-16 texts in the launcher's shape; they reach the file system
// through the one path translation (platform/path.h). A text that GBK cannot
// hold is not opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::archive {

// Result of every operation of the kit.
enum ZipResult : uint32_t {
  kZipOk = 0,
  kZipOpenFailed = 0x200,      // not a zip archive, or the target file could not be created
  kZipWriteFailed = 0x400,     // writing the target file failed
  kZipLocalHeader = 0x700,     // the local header disagrees with the central directory
  kZipLocalExtra = 0x800,      // the local extra field could not be read
  kZipPassword = 0x1000,       // encrypted data, no password or a wrong one
  kZipBadArguments = 0x10000,  // null handle, index out of range
  kZipDataError = 0x5000000,   // inflating failed, the data is short, or its CRC does not match
};

// Windows file attribute bits of ZipEntry::attributes.
inline constexpr uint32_t kZipAttrReadOnly = 0x01;
inline constexpr uint32_t kZipAttrHidden = 0x02;
inline constexpr uint32_t kZipAttrSystem = 0x04;
inline constexpr uint32_t kZipAttrDirectory = 0x10;
inline constexpr uint32_t kZipAttrArchive = 0x20;

// Times are FILETIME values: 100-nanosecond units since 1601-01-01 UTC.
struct ZipEntry {
  int32_t index;       // the entry's index; for a request with index -1, the entry count
  char16_t name[260];  // the cleaned name (see CleanZipEntryName), NUL-terminated
  uint32_t attributes;
  uint64_t access_time;
  uint64_t creation_time;
  uint64_t modification_time;
  int32_t compressed_size;  // sizes above 2 GiB - 1 read as 2 GiB - 1
  int32_t uncompressed_size;
};

struct ZipReader;
using ZipHandle = ZipReader*;

// Opens the archive at `path`; `password` (copied) decrypts encrypted
// entries. nullptr when the file is missing, unreadable, not a regular file
// or holds no zip archive.
ZipHandle OpenZip(const char16_t* path, const char* password);
// The same over bytes in memory (the fuzz target); `data` must outlive the
// handle. Relative extraction targets are taken from the current folder.
ZipHandle OpenZipInMemory(const uint8_t* data, size_t size, const char* password);

// Fills `entry` for `index` (0 .. count - 1), or with the entry count for -1.
ZipResult GetZipEntry(ZipHandle handle, int32_t index, ZipEntry* entry);

// Extracts entry `index` to `path` (a file path for a file entry, a folder
// path for a folder entry), making the missing folders on the way; a relative
// path is taken from the current folder at the time of opening. A failed
// extraction removes what it wrote; a link at the target is replaced, never
// followed.
ZipResult UnzipEntryToFile(ZipHandle handle, int32_t index, const char16_t* path);

// Closes the archive and frees the handle; kZipBadArguments for nullptr.
ZipResult CloseZipReader(ZipHandle handle);

// The entry name as the kit hands it out: drive prefixes, leading
// separators and every parent-folder step ("..") are dropped together with
// what comes before them, so the name never leads out of a folder it is
// placed in. "a/b/../c.txt" -> "c.txt", "X:\dump\x.dmp" -> "dump\x.dmp",
// "../../b/c.txt" -> "b/c.txt", "a/.." -> "".
std::u16string CleanZipEntryName(std::u16string name);

}  // namespace qm::archive
