/*
 * Tests executable classification by header bytes, disk-space advice, free space and network
 * mounts, and the font-list export. Mz and Pe build small MZ/PE images in memory that a table of
 * cases feeds to ClassifyBinaryBytes, and qm_get_binary_type then reads real files: this test
 * program and a temporary PE. The slim advice swaps in a fixed space query through
 * SetSpaceQueryForTest and must put nullptr back afterwards, so later callers get the real query
 * again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "natives/binary_type.h"
#include "natives/disk_info.h"
#include "natives/exports_system.h"

namespace fs = std::filesystem;

namespace {

// Builds a zero-filled image that starts with "MZ", has new_header stored little-endian at 0x3c,
// and has header_bytes copied at new_header. Its size is the larger of total and the end of the
// copied bytes, so the header always fits. For example, Mz(0x80, Pe(0x10b), 0x200) gives 512 bytes
// with 26 header bytes at 0x80.
std::vector<unsigned char> Mz(uint32_t new_header, const std::string& header_bytes, size_t total) {
  // The buffer must be at least 0x40 bytes for the offset write below; every caller in this file
  // passes a total of 0x40 or more.
  std::vector<unsigned char> b(std::max<size_t>(total, new_header + header_bytes.size()), 0);
  b[0] = 'M';
  b[1] = 'Z';
  for (int i = 0; i < 4; ++i) b[0x3c + i] = uint8_t(new_header >> (8 * i));
  memcpy(b.data() + new_header, header_bytes.data(), header_bytes.size());
  return b;
}

// Gives the "PE\0\0" signature, 20 zero bytes for the file header, and then the optional-header
// magic in little-endian order, 26 bytes in all. For example, 0x10b becomes 0x0b, 0x01.
std::string Pe(uint16_t magic) {
  std::string h("PE\0\0", 4);
  h += std::string(20, '\0');
  h.push_back(char(magic & 0xff));
  h.push_back(char(magic >> 8));
  return h;
}

// Each case gives the bytes, the exec flag, the file name, the expected return and the expected
// kind. The table shows these rules. A PE cut off before its magic fails. An MZ whose new-header
// offset reaches the end of the data (0x40 of 0x40) falls back to DOS. ELF counts only when exec
// is true, and its class byte picks 64 or 32 bit. A ".PIF" name is classified by its name alone.
// Empty input fails.
TEST(BinaryType, ClassifiesByHeaders) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    bool exec;
    std::string name;
    bool ok;
    int32_t kind;
  } cases[] = {
      {"pe32", Mz(0x80, Pe(0x10b), 0x200), false, "a.exe", true, qm::natives::kBinary32BitWindows},
      {"pe32+", Mz(0x80, Pe(0x20b), 0x200), false, "a.exe", true, qm::natives::kBinary64BitWindows},
      {"pe bad magic", Mz(0x80, Pe(0x999), 0x200), false, "a.exe", false, 0},
      {"pe truncated", Mz(0x80, std::string("PE\0\0\x4c\x01", 6), 0x86), false, "a.exe", false, 0},
      {"ne windows", Mz(0x80, std::string("NE") + std::string(0x40, '\0'), 0x100), false, "a.exe", true,
       qm::natives::kBinary16BitWindows},
      {"dos only", Mz(0x30, "", 0x40), false, "a.com", true, qm::natives::kBinaryDos},
      {"header past end", Mz(0x40, "", 0x40), false, "a.exe", true, qm::natives::kBinaryDos},
      {"short mz", {'M', 'Z', 0, 0}, false, "a.exe", true, qm::natives::kBinaryDos},
      {"elf64 exec", {0x7f, 'E', 'L', 'F', 2, 1, 1}, true, "a.exe", true, qm::natives::kBinary64BitWindows},
      {"elf32 exec", {0x7f, 'E', 'L', 'F', 1, 1, 1}, true, "a.exe", true, qm::natives::kBinary32BitWindows},
      {"elf not exec", {0x7f, 'E', 'L', 'F', 2, 1, 1}, false, "a.exe", false, 0},
      {"text", {'h', 'e', 'l', 'l', 'o'}, true, "a.exe", false, 0},
      {"pif", {'x', 'y'}, false, "OLD.PIF", true, qm::natives::kBinaryPif},
      {"empty", {}, true, "a.exe", false, 0},
  };
  for (const auto& c : cases) {
    // Starting at -1 shows that a failing call writes 0 itself and does not leave kind untouched.
    int32_t kind = -1;
    EXPECT_EQ(qm::natives::ClassifyBinaryBytes(c.bytes.data(), c.bytes.size(), c.exec, c.name, kind), c.ok) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
  }
}

// Reads the files from disk through the export rather than from a byte buffer.
TEST(BinaryType, ExportReadsRealFiles) {
  int32_t type = -1;
  // This test program is an ELF executable.
  std::string self = fs::read_symlink("/proc/self/exe");
  EXPECT_TRUE(qm_get_binary_type(self.c_str(), &type));
  // This expectation holds only when the test binary is a 64-bit ELF.
  EXPECT_EQ(type, qm::natives::kBinary64BitWindows);

  // The process id in the name keeps concurrent runs from sharing the file.
  std::string pe = fs::temp_directory_path() / ("qm_pe_" + std::to_string(getpid()) + ".exe");
  auto bytes = Mz(0x80, Pe(0x10b), 0x400);
  std::ofstream(pe, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  type = -1;
  EXPECT_TRUE(qm_get_binary_type(pe.c_str(), &type));
  EXPECT_EQ(type, qm::natives::kBinary32BitWindows);
  fs::remove(pe);

  type = -1;
  // A missing file gives false and resets type from -1 to 0.
  EXPECT_FALSE(qm_get_binary_type("/nonexistent/file.exe", &type));
  EXPECT_EQ(type, 0);
}

// With a drive letter the answer is -1 only when the free space is at least 50 GiB and at least a
// fifth of the total. Otherwise, with no drive letter, or when the query cannot answer, it is 0.
// For example, 60 of 400 GiB is under the fifth of 80, so the answer is 0.
TEST(Disks, SlimAdviceThresholds) {
  constexpr uint64_t GiB = 1ull << 30;
  struct Case {
    const char* path;
    uint64_t avail, total;
    bool answer;
    int32_t expect;
  } cases[] = {
      {"no drive letter", 60 * GiB, 100 * GiB, true, 0},
      {"C:\\Games", 60 * GiB, 100 * GiB, true, -1},
      {"C:\\Games", 60 * GiB, 400 * GiB, true, 0},  // under a fifth
      {"C:", 49 * GiB, 60 * GiB, true, 0},          // under 50 GiB
      {"C:\\", 50 * GiB, 250 * GiB, true, -1},      // exactly a fifth
      {"C:\\", 60 * GiB, 100 * GiB, false, 0},      // not answerable
  };
  for (const auto& c : cases) {
    // The query captures c by reference and is replaced on each pass, so every call sees only its
    // own case.
    qm::natives::SetSpaceQueryForTest([&](const std::string&, uint64_t& a, uint64_t& t) {
      a = c.avail;
      t = c.total;
      return c.answer;
    });
    EXPECT_EQ(qm_suggest_slim(c.path), c.expect) << c.path << " " << c.avail / GiB << "/" << c.total / GiB;
  }
  qm::natives::SetSpaceQueryForTest(nullptr);
}

TEST(Disks, FreeSpaceAndNetworkMounts) {
  double free_mb = -1, total_mb = -1;
  ASSERT_TRUE(qm_disk_freespace("/tmp", &free_mb, &total_mb));
  EXPECT_GT(total_mb, 0);
  EXPECT_LE(free_mb, total_mb);

  // Mount points write a space as \040, as /proc/mounts does. The ext4 mount nested inside the
  // nfs4 one wins for paths under it, and /srv/smbx is not inside /srv/smb, so matching goes by
  // whole path components.
  std::string mounts = fs::temp_directory_path() / ("qm_mounts_" + std::to_string(getpid()));
  std::ofstream(mounts) << "/dev/sda1 / ext4 rw 0 0\n"
                           "server:/share /mnt/games\\040net nfs4 rw 0 0\n"
                           "/dev/sdb1 /mnt/games\\040net/local ext4 rw 0 0\n"
                           "//host/x /srv/smb cifs rw 0 0\n";
  EXPECT_TRUE(qm::natives::IsNetworkPath("/mnt/games net/Game/a.exe", mounts));
  EXPECT_FALSE(qm::natives::IsNetworkPath("/mnt/games net/local/Game", mounts));
  EXPECT_TRUE(qm::natives::IsNetworkPath("/srv/smb", mounts));
  EXPECT_FALSE(qm::natives::IsNetworkPath("/srv/smbx", mounts));
  EXPECT_FALSE(qm::natives::IsNetworkPath("/home/x", mounts));
  fs::remove(mounts);
}

TEST(Fonts, ListFitsOrReportsTheSizeNeeded) {
  int32_t out_len = 0;
  char tiny[2] = {'x', 'y'};
  // On a machine with fonts, two bytes are too few, so the call returns -2 and sets out_len to the
  // size needed, terminator included.
  int32_t r = qm_build_font_path(tiny, sizeof tiny, &out_len);
  if (r == -2) {
    EXPECT_GT(out_len, 2);
    std::vector<char> buf(static_cast<size_t>(out_len));
    // A buffer of exactly out_len bytes is enough, and passing nullptr for the length is accepted.
    int32_t count = qm_build_font_path(buf.data(), out_len, nullptr);
    ASSERT_GT(count, 0);
    std::string text(buf.data());
    EXPECT_EQ(text.size() + 1, size_t(out_len));
    EXPECT_EQ(text.find("Bold"), std::string::npos);
    EXPECT_EQ(text.find("Italic"), std::string::npos);
    EXPECT_NE(text.find(" (TrueType):"), std::string::npos);
  } else {
    EXPECT_EQ(r, 0);  // a machine without fonts
  }
  // A null buffer or a zero size is refused with -1 before any font is listed.
  EXPECT_EQ(qm_build_font_path(nullptr, 10, &out_len), -1);
  EXPECT_EQ(qm_build_font_path(tiny, 0, &out_len), -1);
}

}  // namespace
