// Builds UI archives for tests: the 32-byte header and a zip whose entries
// are encrypted with the traditional zip password scheme (minizip's writer).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "unit/common/zip_writing.h"

namespace qm::test {

// One archive member: its path inside the zip and its uncompressed bytes.
struct ArchiveEntry {
  std::string name;
  std::string bytes;
};

// The zip alone; an empty password stores entries unencrypted. Names ending
// in '/' are written as directories.
inline std::string BuildZip(const std::vector<ArchiveEntry>& entries, const std::string& password,
                            bool deflate = true) {
  std::string zip, central;
  // The seed carries over from entry to entry. Each entry therefore gets different header bytes,
  // while the whole zip stays the same on every build.
  uint32_t seed = 12345;
  for (const auto& e : entries) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(e.bytes.data()), static_cast<uInt>(e.bytes.size())));
    bool dir = !e.name.empty() && e.name.back() == '/';
    // Method 8 means deflate and 0 means stored. Directories are always stored.
    uint16_t method = deflate && !dir ? 8 : 0;
    std::string data = method == 8 ? RawDeflate(e.bytes, Z_BEST_COMPRESSION) : e.bytes;
    uint16_t flag = 0;
    if (!password.empty() && !dir) {
      // Bit 0 of the general-purpose flag marks an encrypted entry. Directories are never
      // encrypted.
      flag = 1;
      ZipEncrypter enc(password);
      std::string head;
      for (int i = 0; i < 11; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Eleven filler bytes of the 12-byte encryption header come from the high bits of a linear
        // congruential step.
        head.push_back(enc.Encrypt(static_cast<char>(seed >> 16)));
      }
      // The 12th header byte is the CRC's top byte, which a reader checks after decrypting the
      // header to test the password.
      head.push_back(enc.Encrypt(static_cast<char>(crc >> 24)));
      // The encrypter's keys advance with each byte, so the header must be encrypted first and the
      // data after it.
      for (char& c : data) c = enc.Encrypt(c);
      data = head + data;
    }
    // This is where the local header begins, and the central record stores it so readers can find
    // the entry.
    uint32_t offset = static_cast<uint32_t>(zip.size());
    auto common = [&](std::string& s) {
      PutLe(s, 20, 2);
      PutLe(s, flag, 2);
      PutLe(s, method, 2);
      PutLe(s, 0, 2);     // time
      PutLe(s, 0x21, 2);  // date 1980-01-01
      PutLe(s, crc, 4);
      // The compressed size counts the 12 header bytes. For example, a stored 5-byte encrypted
      // entry records 17 here and 5 below.
      PutLe(s, static_cast<uint32_t>(data.size()), 4);
      PutLe(s, static_cast<uint32_t>(e.bytes.size()), 4);
      PutLe(s, static_cast<uint32_t>(e.name.size()), 2);
      PutLe(s, 0, 2);  // extra
    };
    PutLe(zip, 0x04034b50, 4);
    common(zip);
    zip += e.name + data;
    PutLe(central, 0x02014b50, 4);
    // The central record has a "version made by" field ahead of the fields it shares with the
    // local header.
    PutLe(central, 20, 2);
    common(central);
    PutLe(central, 0, 2);  // comment
    PutLe(central, 0, 2);  // disk
    PutLe(central, 0, 2);  // internal attributes
    // External attribute 0x10 is the directory bit.
    PutLe(central, dir ? 0x10 : 0, 4);
    PutLe(central, offset, 4);
    central += e.name;
  }
  uint32_t cd_offset = static_cast<uint32_t>(zip.size());
  zip += central;
  // The end-of-central-directory record follows: disk numbers 0, the entry count for this disk and
  // in total, and the central directory's size and offset.
  PutLe(zip, 0x06054b50, 4);
  PutLe(zip, 0, 2);
  PutLe(zip, 0, 2);
  PutLe(zip, static_cast<uint32_t>(entries.size()), 2);
  PutLe(zip, static_cast<uint32_t>(entries.size()), 2);
  PutLe(zip, static_cast<uint32_t>(central.size()), 4);
  PutLe(zip, cd_offset, 4);
  PutLe(zip, 0, 2);
  return zip;
}

inline std::string ArchiveHeader(int revision) {
  char head[40];
  // The 24-character prefix plus the zero-padded revision make the 32-byte header. For example,
  // revision 5 is written as 00000005.
  snprintf(head, sizeof head, "Mind if I roll need?    %08d", revision);
  return head;
}

// Prepends the header to a deflated zip that is encrypted with the default password unless one is
// given.
inline std::string BuildUiArchive(int revision, const std::vector<ArchiveEntry>& entries,
                                  const std::string& password = "Kettlebrume5836") {
  return ArchiveHeader(revision) + BuildZip(entries, password);
}

}  // namespace qm::test
