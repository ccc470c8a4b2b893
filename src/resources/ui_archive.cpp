/*
 * Reads the UI archive. ParseUiArchiveHeader checks the text header and extracts the revision.
 * UiArchive::Load opens the zip in memory through minizip and hands each file entry to ReadEntry,
 * which decrypts it with traditional zip encryption, inflates it and checks its CRC, then stores
 * it under its ASCII-folded name. Get and Find fold the name they are asked for the same way, so
 * lookups ignore ASCII case. A per-entry limit and a running total bound how much memory an
 * archive can take.
 */
#include "resources/ui_archive.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "platform/zip_crypt.h"
#include "platform/zip_memory.h"
#include "runtime/text.h"

namespace qm::resources {
namespace {

// Inflates a raw deflate stream; false when damaged or larger than limit.
bool InflateRaw(const std::vector<uint8_t>& in, size_t expected, size_t limit, std::vector<uint8_t>& out) {
  // Deflate cannot expand more than about 1032 to 1: a larger claimed size
  // is a lie, refused before any memory is set aside for it.
  if (expected > limit || expected / 1100 > in.size() + 1) return false;
  // Negative window bits select a raw deflate stream, with no zlib header or trailer.
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  // The output is sized to the claimed length up front, and a single Z_FINISH call must produce
  // exactly that many bytes and end the stream; for example, a claim of 110000 bytes from 50 input
  // bytes was already refused (110000 / 1100 = 100 > 51).
  out.resize(expected);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  bool ok = rc == Z_STREAM_END && zs.total_out == expected && expected <= limit;
  inflateEnd(&zs);
  return ok;
}

// Reads the current entry's bytes: raw from minizip, decrypted when the
// entry is encrypted, inflated when deflated, checked against its CRC.
bool ReadEntry(unzFile zip, const unz_file_info64& info, const std::string& password, size_t limit,
               std::vector<uint8_t>& out) {
  int method = 0, level = 0;
  // Only stored (0) and deflated entries are read; any other method leaves the entry out.
  if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) return false;
  // The extra 12 bytes leave room for the encryption header that precedes an encrypted entry's
  // data.
  if (info.compressed_size > limit + 12 || info.uncompressed_size > limit) return false;
  // The final argument 1 asks minizip for the bytes exactly as stored, neither decrypted nor
  // inflated; that is done below.
  if (unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK) return false;
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(info.compressed_size));
  uint8_t chunk[16384];
  bool ok = true;
  for (;;) {
    int got = unzReadCurrentFile(zip, chunk, sizeof chunk);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (raw.size() + static_cast<size_t>(got) > limit + 12) {
      ok = false;
      break;
    }
    raw.insert(raw.end(), chunk, chunk + got);
  }
  unzCloseCurrentFile(zip);
  // The bytes read must match the stored size exactly, or the entry is dropped.
  if (!ok || raw.size() != info.compressed_size) return false;

  // Flag bit 0 marks an encrypted entry, which begins with a 12-byte encryption header.
  if (info.flag & 1) {
    if (raw.size() < 12) return false;
    platform::zipcrypt::ZipDecrypter keys(password);
    keys.Decrypt(raw.data(), raw.size());
    // The last header byte repeats the CRC's top byte (or, for entries with
    // a trailing descriptor, the time's high byte): a quick password check.
    if (raw[11] != platform::zipcrypt::HeaderCheckByte(info.flag, info.crc, info.dosDate)) return false;
    // After the check, the header is dropped, leaving the compressed or stored data.
    raw.erase(raw.begin(), raw.begin() + 12);
  }
  if (info.compression_method == 0) {
    if (raw.size() != info.uncompressed_size) return false;
    out = std::move(raw);
  } else if (!InflateRaw(raw, static_cast<size_t>(info.uncompressed_size), limit, out)) {
    return false;
  }
  // The CRC is taken over the final, decrypted and inflated bytes, as the zip format records it.
  uLong crc = crc32(0L, out.data(), static_cast<uInt>(out.size()));
  return crc == info.crc;
}

}  // namespace

std::string ArchiveEntryName(std::string_view ui_path) {
  // A path of 8 characters or fewer gives an empty name, which Get turns into "no entry".
  if (ui_path.size() <= 8) return std::string();
  return std::string(ui_path.substr(8));
}

std::string FoldAsciiCase(std::string_view name) {
  std::string out(name);
  // A double-byte character keeps its trail byte as it is.
  for (size_t i = 0; i < out.size(); i += runtime::GbkCharBytes(out, i)) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

bool ParseUiArchiveHeader(const uint8_t* data, size_t size, int32_t* revision, bool* revision_read) {
  *revision_read = false;
  // Only the magic must match; a file shorter than the full header still passes, and a revision is
  // optional.
  if (size < kUiArchiveMagicLen || memcmp(data, kUiArchiveMagic, kUiArchiveMagicLen) != 0) return false;
  char head[kUiArchiveHeaderLen + 1] = {};
  size_t n = size < kUiArchiveHeaderLen ? size : kUiArchiveHeaderLen;
  memcpy(head, data, n);
  // NUL bytes become spaces so that sscanf reads across the whole copied header, which is
  // zero-terminated by the extra byte.
  for (size_t i = 0; i < n; ++i)
    if (head[i] == '\0') head[i] = ' ';
  int value = 0;
  if (sscanf(head, "Mind if I roll need? %8d", &value) == 1) {
    *revision = value;
    *revision_read = true;
  }
  return true;
}

// The zip is found inside the whole buffer, header included. The answer counts entries_, so
// entries from an earlier Load on the same object are included in it.
size_t UiArchive::Load(const uint8_t* data, size_t size, const std::string& password) {
  // minizip reads the archive straight from memory.
  platform::zipmem::ZipMemoryStream stream{data, size, 0};
  unzFile zip = platform::zipmem::OpenZipInMemory(&stream, "ui.resource");
  if (!zip) return entries_.size();

  size_t total = 0;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info;
    char name[1024];
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) continue;
    size_t name_len = strnlen(name, sizeof name);
    // Names ending in a slash or backslash are folder entries and are skipped, as are entries
    // whose names are empty.
    if (name_len == 0 || name[name_len - 1] == '/' || name[name_len - 1] == '\\') continue;
    if (info.uncompressed_size == 0 || info.uncompressed_size > kMaxEntryBytes) continue;
    // The remaining total budget caps this entry's limit; for example, with 1 GiB allowed and 900
    // MiB held, an entry may be at most 124 MiB.
    size_t room = kMaxTotalBytes - total;
    std::vector<uint8_t> bytes;
    if (!ReadEntry(zip, info, password, room < kMaxEntryBytes ? room : kMaxEntryBytes, bytes) || bytes.empty())
      continue;
    std::string key = FoldAsciiCase(std::string_view(name, name_len));
    auto it = entries_.find(key);
    // A repeated name replaces the earlier bytes, so their size leaves the running total.
    if (it != entries_.end()) total -= it->second.size();
    total += bytes.size();
    entries_[key] = std::move(bytes);
  }
  unzClose(zip);
  return entries_.size();
}

// The pointer stays valid only as long as this archive lives, which is why LoadResourceFrom pins
// the archive when it hands out such a pointer.
const std::vector<uint8_t>* UiArchive::Get(std::string_view name) const {
  if (name.empty()) return nullptr;
  auto it = entries_.find(FoldAsciiCase(name));
  return it == entries_.end() ? nullptr : &it->second;
}

// Copies the entry, so the bytes outlive the archive.
bool UiArchive::Find(std::string_view name, std::vector<uint8_t>& out) const {
  const auto* bytes = Get(name);
  if (!bytes) return false;
  out = *bytes;
  return true;
}

}  // namespace qm::resources
