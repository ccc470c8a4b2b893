#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>

#include "natives/unzip.h"
#include "unit/common/bounded_call.h"
#include "unit/natives/test_util.h"

using namespace qm::natives;
using qm::test::Exists;
using qm::test::IsLink;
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
  } cases[] = {{"a.txt", true},  {"a/b/c", true}, {"a/", true},   {"./a", true},   {"a..b", true},
               {"..a/b", true},  {"", false},     {"..", false},  {"../a", false}, {"a/../b", false},
               {"a\\..", false}, {"/a", false},   {"\\a", false}, {"D:/a", false}, {"a/b/../../..", false}};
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

// Sets the uncompressed size that entry `index` declares, in its central
// directory record and in its local header alike (the reader checks that the
// two agree). Archives without a comment or zip64 records only.
void SetDeclaredSize(std::vector<char>& zip, size_t index, uint32_t size) {
  auto get = [&](size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint32_t(uint8_t(zip.at(at + size_t(i)))) << (8 * i);
    return v;
  };
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) zip.at(at + size_t(i)) = char(v >> (8 * i));
  };
  size_t eocd = zip.size() - 22;
  ASSERT_EQ(get(eocd, 4), 0x06054b50u);
  size_t at = get(eocd + 16, 4);
  for (size_t i = 0; i < index; ++i) at += 46 + get(at + 28, 2) + get(at + 30, 2) + get(at + 32, 2);
  ASSERT_EQ(get(at, 4), 0x02014b50u);
  size_t local = get(at + 42, 4);
  ASSERT_EQ(get(local, 4), 0x04034b50u);
  put(at + 24, size);
  put(local + 22, size);
}

// Links already present in the target folder are never followed: not on
// the way to an entry, not at the entry itself.
TEST(Unzip, LinksInTheTargetAreNeverFollowed) {
  struct Case {
    const char* what;
    std::string entry;    // the archive's one entry
    std::string link;     // a link in the target, made beforehand
    std::string link_to;  // relative to the test folder
    UnzipStatus want;
  } cases[] = {
      {"folder link on the way", "sub/evil.txt", "sub", "outside", UnzipStatus::kOpenFailed},
      {"folder link deeper on the way", "a/sub/evil.txt", "a/sub", "outside", UnzipStatus::kOpenFailed},
      {"folder link as a folder entry", "sub/", "sub", "outside", UnzipStatus::kOpenFailed},
      {"file link at the entry", "victim.txt", "victim.txt", "outside/victim.txt", UnzipStatus::kOk},
      {"dangling link at the entry", "new.txt", "new.txt", "outside/created.txt", UnzipStatus::kOk},
  };
  for (const Case& c : cases) {
    TempDir d;
    WriteFile(d / "outside/victim.txt", "precious");
    std::filesystem::create_directories(d / "out/a");
    ASSERT_EQ(symlink((d / c.link_to).c_str(), (d / ("out/" + c.link)).c_str()), 0) << c.what;
    auto bytes = ArchiveWithNames(d, {{c.entry, c.entry.back() == '/' ? "" : "evil"}});
    EXPECT_EQ(UnzipToFolder(bytes, d / "out", Identity), c.want) << c.what;
    // Nothing outside changed or appeared.
    EXPECT_EQ(ReadFile(d / "outside/victim.txt"), "precious") << c.what;
    EXPECT_FALSE(Exists(d / "outside/evil.txt")) << c.what;
    EXPECT_FALSE(Exists(d / "outside/created.txt")) << c.what;
    if (c.want == UnzipStatus::kOk) {
      // The link gave way to the extracted file.
      EXPECT_FALSE(IsLink(d / ("out/" + c.entry))) << c.what;
      EXPECT_EQ(ReadFile(d / ("out/" + c.entry)), "evil") << c.what;
    } else {
      EXPECT_TRUE(IsLink(d / ("out/" + c.link))) << c.what;
    }
  }
}

// An entry whose data inflates past the size it declares stops at that
// size and fails; a FIFO at an entry's path fails at once.
TEST(Unzip, EntriesNeverWritePastTheirDeclaredSize) {
  TempDir d;
  const std::string zeros(4 << 20, '\0');  // deflates to a few KiB
  auto bytes = ArchiveWithNames(d, {{"small.txt", "ok"}, {"bomb.bin", zeros}});
  ASSERT_LT(bytes.size(), 64u << 10);
  SetDeclaredSize(bytes, 1, 500 << 10);
  EXPECT_EQ(UnzipToFolder(bytes, d / "out", Identity), UnzipStatus::kBadData);
  EXPECT_EQ(ReadFile(d / "out/small.txt"), "ok");
  struct stat st;
  EXPECT_TRUE(lstat((d / "out/bomb.bin").c_str(), &st) != 0 || st.st_size <= (500 << 10));
  EXPECT_FALSE(Exists(d / "out/bomb.bin"));  // a failed entry is removed

  // Declaring more than the data holds fails as well.
  auto shrunk = ArchiveWithNames(d, {{"short.txt", "four"}});
  SetDeclaredSize(shrunk, 0, 40);
  EXPECT_EQ(UnzipToFolder(shrunk, d / "out2", Identity), UnzipStatus::kBadData);
  EXPECT_FALSE(Exists(d / "out2/short.txt"));

  std::filesystem::create_directories(d / "out3");
  ASSERT_EQ(mkfifo((d / "out3/pipe").c_str(), 0600), 0);
  auto piped = ArchiveWithNames(d, {{"pipe", "data"}});
  UnzipStatus status = UnzipStatus::kOk;
  EXPECT_TRUE(qm::test::ReturnsWithin([&] { status = UnzipToFolder(piped, d / "out3", Identity); }, {d / "out3/pipe"}));
  EXPECT_EQ(status, UnzipStatus::kOpenFailed);
}

// Declared sizes that add up to more than the target's free space are
// refused before the target is even made.
TEST(Unzip, ArchiveBiggerThanTheFreeSpaceIsRefusedFirst) {
  TempDir d;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 64; ++i) entries.push_back({std::string(1, 'f').append(std::to_string(i)), "x"});
  auto bytes = ArchiveWithNames(d, entries);
  struct statvfs vfs;
  ASSERT_EQ(statvfs(d.path().c_str(), &vfs), 0);
  const uint64_t free_bytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  // 64 entries of almost 4 GiB each: 256 GiB in all.
  if (free_bytes >= (uint64_t(64) << 32) - 64) GTEST_SKIP() << "more free space than the archive declares";
  for (size_t i = 0; i < entries.size(); ++i) SetDeclaredSize(bytes, i, 0xFFFFFFF0u);
  EXPECT_EQ(UnzipToFolder(bytes, d / "out", Identity), UnzipStatus::kNoSpace);
  EXPECT_FALSE(Exists(d / "out"));
}

TEST(Unzip, NotAnArchive) {
  TempDir d;
  std::string junk = "PK\x03\x04 but nothing more";
  EXPECT_EQ(UnzipToFolder({junk.begin(), junk.end()}, d / "out", Identity), UnzipStatus::kNotZip);
  EXPECT_EQ(UnzipToFolder({}, d / "out", Identity), UnzipStatus::kNotZip);
}

}  // namespace
