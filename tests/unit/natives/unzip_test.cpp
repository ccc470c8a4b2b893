#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>

#include "natives/unzip.h"
#include "unit/natives/test_util.h"

using namespace qm::natives;
using qm::test::Exists;
using qm::test::ReadFile;
using qm::test::TempDir;
using qm::test::WriteFile;

namespace {

std::vector<char> Bytes(const std::string& path) {
  std::string s = ReadFile(path);
  return {s.begin(), s.end()};
}

std::string Identity(std::string_view raw, bool) { return std::string(raw); }

// An archive whose entries carry the given names (written with minizip, as
// no archiver writes hostile names on request).
std::vector<char> ArchiveWithNames(const TempDir& d, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string path = d / "named.zip";
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zf, nullptr);
  for (const auto& [name, data] : entries) {
    zip_fileinfo zi{};
    EXPECT_EQ(zipOpenNewFileInZip64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0), ZIP_OK);
    if (!data.empty()) zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(zf);
  }
  zipClose(zf, nullptr);
  return Bytes(path);
}

TEST(Unzip, ArchiveFromZipToolExtractsWithEmptyFilesAndFolders) {
  TempDir d;
  WriteFile(d / "in/top.txt", "top");
  WriteFile(d / "in/sub/inner.bin", std::string("\0\1\2 data", 9));
  WriteFile(d / "in/sub/empty.txt", "");
  std::filesystem::create_directories(d / "in/hollow");
  std::string cmd = "cd '" + d.path() + "/in' && zip -qr ../a.zip top.txt sub hollow";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // The target is made when missing, a read-only file in the way is replaced.
  WriteFile(d / "out/top.txt", "old");
  chmod((d / "out/top.txt").c_str(), 0444);
  ASSERT_EQ(UnzipToFolder(Bytes(d / "a.zip"), d / "out/", Identity), UnzipStatus::kOk);
  EXPECT_EQ(ReadFile(d / "out/top.txt"), "top");
  EXPECT_EQ(ReadFile(d / "out/sub/inner.bin"), std::string("\0\1\2 data", 9));
  EXPECT_TRUE(std::filesystem::is_regular_file(d / "out/sub/empty.txt"));
  EXPECT_EQ(std::filesystem::file_size(d / "out/sub/empty.txt"), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(d / "out/hollow"));
}

TEST(Unzip, NamesAreDecodedAndBackslashesSeparate) {
  TempDir d;
  auto bytes = ArchiveWithNames(d, {{"dir\\file.txt", "x"}, {"\xd6\xd0.txt", "gbk"}});
  auto decode = [](std::string_view raw, bool) {
    return raw == "\xd6\xd0.txt" ? std::string("\xe4\xb8\xad.txt") : std::string(raw);
  };
  ASSERT_EQ(UnzipToFolder(bytes, d / "out", decode), UnzipStatus::kOk);
  EXPECT_EQ(ReadFile(d / "out/dir/file.txt"), "x");
  EXPECT_EQ(ReadFile(d / "out/\xe4\xb8\xad.txt"), "gbk");
}

TEST(Unzip, NamesLeadingOutsideAreRefusedBeforeAnythingIsWritten) {
  const char* bad[] = {"../x", "a/../../x", "a\\..\\..\\x", "/tmp/qm-abs", "\\x", "C:\\x", "c:x", "..", "a/.."};
  for (const char* name : bad) {
    TempDir d;
    auto bytes = ArchiveWithNames(d, {{"first.txt", "1"}, {name, "evil"}});
    EXPECT_EQ(UnzipToFolder(bytes, d / "deep/out", Identity), UnzipStatus::kBadName) << name;
    EXPECT_FALSE(Exists(d / "deep/out/first.txt")) << name;
    EXPECT_FALSE(Exists(d / "deep/x")) << name;
    EXPECT_FALSE(Exists(d / "x")) << name;
  }
  EXPECT_FALSE(Exists("/tmp/qm-abs"));
  // A decoder that produces a bad name is caught as well.
  TempDir d;
  auto bytes = ArchiveWithNames(d, {{"ok.txt", "1"}});
  auto evil = [](std::string_view, bool) { return std::string("../ok.txt"); };
  EXPECT_EQ(UnzipToFolder(bytes, d / "out", evil), UnzipStatus::kBadName);
  EXPECT_FALSE(Exists(d / "ok.txt"));
}

TEST(Unzip, SafeNameTable) {
  struct {
    const char* name;
    bool safe;
  } cases[] = {{"a.txt", true},   {"a/b/c", true},   {"a/", true},     {"./a", true},    {"a..b", true},
               {"..a/b", true},   {"", false},       {"..", false},    {"../a", false},  {"a/../b", false},
               {"a\\..", false},  {"/a", false},     {"\\a", false},   {"D:/a", false},  {"a/b/../../..", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSafeEntryName(c.name), c.safe) << c.name;
  EXPECT_FALSE(IsSafeEntryName(std::string_view("a\0b", 3)));
}

TEST(Unzip, CrcMismatchFailsAndLeavesNoFile) {
  TempDir d;
  WriteFile(d / "in/data.txt", "the quick brown fox jumps over the lazy dog");
  std::string cmd = "cd '" + d.path() + "/in' && zip -q0 ../s.zip data.txt";
  ASSERT_EQ(system(cmd.c_str()), 0);
  auto bytes = Bytes(d / "s.zip");
  std::string s(bytes.begin(), bytes.end());
  size_t at = s.find("quick");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'Q';
  EXPECT_EQ(UnzipToFolder(bytes, d / "out", Identity), UnzipStatus::kBadData);
  EXPECT_FALSE(Exists(d / "out/data.txt"));
}

TEST(Unzip, NotAnArchive) {
  TempDir d;
  std::string junk = "PK\x03\x04 but nothing more";
  EXPECT_EQ(UnzipToFolder({junk.begin(), junk.end()}, d / "out", Identity), UnzipStatus::kNotZip);
  EXPECT_EQ(UnzipToFolder({}, d / "out", Identity), UnzipStatus::kNotZip);
}

}  // namespace
