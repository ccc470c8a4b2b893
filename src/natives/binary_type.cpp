#include "natives/binary_type.h"
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace qm::natives {
namespace {

uint16_t Le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool EndsWithPif(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (auto& c : ext) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == ".pif";
}

// New executable headers more than this far into an MZ file are not looked
// for (the system loader refuses them as well).
constexpr uint32_t kMaxNewHeaderOffset = 1u << 20;

}  // namespace

bool ClassifyBinaryBytes(const unsigned char* data, size_t size, bool exec_bit, const std::string& name,
                         int32_t& kind) {
  kind = 0;
  if (size >= 4 && memcmp(data,
                          "\x7f"
                          "ELF",
                          4) == 0) {
    if (!exec_bit || size < 5) return false;
    // 64-bit ELF answers as a 64-bit program, 32-bit ELF as a 32-bit one.
    if (data[4] == 2) {
      kind = kBinary64BitWindows;
      return true;
    }
    if (data[4] == 1) {
      kind = kBinary32BitWindows;
      return true;
    }
    return false;
  }
  if (size < 2 || data[0] != 'M' || data[1] != 'Z') {
    if (EndsWithPif(name) && size > 0) {
      kind = kBinaryPif;
      return true;
    }
    return false;
  }
  if (size < 0x40) {
    kind = kBinaryDos;
    return true;
  }
  uint32_t off = Le32(data + 0x3c);
  // A DOS program without a new header (or with one outside the file).
  if (off < 0x40 || off >= size || size - off < 2) {
    kind = kBinaryDos;
    return true;
  }
  const unsigned char* h = data + off;
  size_t left = size - off;
  if (left >= 4 && memcmp(h, "PE\0\0", 4) == 0) {
    // COFF header (20 bytes) then the optional header's magic.
    if (left < 4 + 20 + 2) return false;
    uint16_t magic = Le16(h + 24);
    if (magic == 0x10b) {
      kind = kBinary32BitWindows;
      return true;
    }
    if (magic == 0x20b) {
      kind = kBinary64BitWindows;
      return true;
    }
    return false;
  }
  if (h[0] == 'N' && h[1] == 'E') {
    // Target operating system byte: 1 = OS/2, 2 = Windows.
    if (left > 0x36 && h[0x36] == 1) {
      kind = kBinaryOs2;
      return true;
    }
    kind = kBinary16BitWindows;
    return true;
  }
  if ((h[0] == 'L' && h[1] == 'E') || (h[0] == 'L' && h[1] == 'X')) {
    kind = kBinaryOs2;
    return true;
  }
  kind = kBinaryDos;
  return true;
}

bool ClassifyBinary(const std::string& system_path, int32_t& kind) {
  kind = 0;
  int fd = platform::OpenRegularFileForRead(system_path.c_str());
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  bool exec_bit = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  std::vector<unsigned char> head(0x40);
  ssize_t n = pread(fd, head.data(), head.size(), 0);
  if (n < 0) n = 0;
  head.resize(size_t(n));
  if (head.size() >= 0x40 && head[0] == 'M' && head[1] == 'Z') {
    uint32_t off = Le32(head.data() + 0x3c);
    if (off >= 0x40 && off <= kMaxNewHeaderOffset && off < uint64_t(st.st_size)) {
      // Read up to the new header's fields we look at into one buffer so the
      // byte classifier sees one contiguous view.
      std::vector<unsigned char> all(off + 0x40);
      ssize_t m = pread(fd, all.data(), all.size(), 0);
      if (m > 0) {
        all.resize(size_t(m));
        head.swap(all);
      }
    }
  }
  close(fd);
  return ClassifyBinaryBytes(head.data(), head.size(), exec_bit, system_path, kind);
}

}  // namespace qm::natives
