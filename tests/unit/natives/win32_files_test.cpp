// The system-named file functions: find-file over GBK names, moves onto
// protected targets, full and canonical paths, shell folders, the module's
// file name, and find handles that were never given out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "natives/exports_win32.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "unit/natives/test_util.h"
#include "unit/natives/win32_records.h"

namespace {

using qm::test::TempDir;
// All bits set: the handle the find calls return on failure.
void* const kInvalid = reinterpret_cast<void*>(~uintptr_t{0});

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Turns a UTF-8 path into the byte form the A-suffixed exports take; its tail is checked against
// Utf8ToGbk further down.
std::string Gbk(const std::string& utf8_path) { return qm::platform::FromSystemPath(utf8_path); }

TEST(Win32Exports, FindListsGbkNamesDotsFirstAndEnds) {
  TempDir dir;
  const std::string game = "\xe6\xb8\xb8\xe6\x88\x8f";  // two characters, UTF-8
  std::filesystem::create_directories(dir / game);
  Write(dir / (game + "/A.txt"), "12345");
  std::filesystem::create_directories(dir / (game + "/sub"));
  // Removing write permission is what makes the read-only attribute appear.
  chmod((dir / (game + "/A.txt")).c_str(), 0444);
  WIN32_FIND_DATAA d;
  void* h = FindFirstFileA((Gbk(dir / game) + "\\*").c_str(), &d);
  ASSERT_NE(h, kInvalid);
  std::vector<std::string> names;
  uint32_t a_attrs = 0, a_size = 0, sub_attrs = 0;
  // The do-while keeps the entry FindFirstFileA already filled before FindNextFileA supplies the
  // rest.
  do {
    names.push_back(d.name);
    if (names.back() == "A.txt") a_attrs = d.attributes, a_size = d.size_low;
    if (names.back() == "sub") sub_attrs = d.attributes;
  } while (FindNextFileA(h, &d));
  // Running out of entries leaves error 18, and the listing starts with the two dot entries before
  // any real name.
  EXPECT_EQ(GetLastError(), 18u);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  EXPECT_EQ(a_size, 5u);
  EXPECT_EQ(a_attrs & 0x11, 0x01u);  // read-only, not a folder
  EXPECT_EQ(sub_attrs & 0x10, 0x10u);
  EXPECT_EQ(FindClose(h), 1);
  // A second close of the same handle fails with error 6, and searching on it afterwards returns
  // 0.
  EXPECT_EQ(FindClose(h), 0);
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_EQ(FindNextFileA(h, &d), 0);

  // A GBK name in the pattern's folder and a pattern without wildcards.
  std::string gbk_game = qm::platform::cp::Utf8ToGbk(game);
  EXPECT_EQ(std::string(Gbk(dir / game)).substr(Gbk(dir / game).size() - 4), gbk_game);
  // A pattern without wildcards is matched case-sensitively, so a.TXT misses A.txt, while *.TXT
  // matches it regardless of case.
  h = FindFirstFileA((Gbk(dir / game) + "\\a.TXT").c_str(), &d);
  EXPECT_EQ(h, kInvalid) << "exact names are looked up as written";
  h = FindFirstFileA((Gbk(dir / game) + "\\*.TXT").c_str(), &d);
  ASSERT_NE(h, kInvalid);
  EXPECT_STREQ(d.name, "A.txt");
  FindClose(h);
  // A missing folder gives error 3, and a null pattern gives the invalid handle.
  EXPECT_EQ(FindFirstFileA((Gbk(dir / "none") + "\\*").c_str(), &d), kInvalid);
  EXPECT_EQ(GetLastError(), 3u);
  EXPECT_EQ(FindFirstFileA(nullptr, &d), kInvalid);
}

TEST(Win32Exports, MoveFileExRefusesWhatTheSystemRefuses) {
  TempDir dir;
  Write(dir / "a", "a");
  Write(dir / "b", "b");
  std::filesystem::create_directories(dir / "folder");
  struct Case {
    std::string from, to;
    uint32_t flags;
    int32_t result;
    uint32_t error;
  } cases[] = {
      {"none", "x", 3, 0, 2},
      {"a", "b", 0, 0, 183},
      {"a", "folder", 3, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // A missing source gives 2, an existing target with flags 0 gives 183, and a folder target is
    // refused with 5 even with flags 3.
    EXPECT_EQ(MoveFileExA(Gbk(dir / c.from).c_str(), Gbk(dir / c.to).c_str(), c.flags), c.result);
    EXPECT_EQ(GetLastError(), c.error);
  }
  chmod((dir / "b").c_str(), 0444);
  // A read-only target cannot be replaced; once it is writable again, the same flags move a over b
  // and a disappears.
  EXPECT_EQ(MoveFileExA(Gbk(dir / "a").c_str(), Gbk(dir / "b").c_str(), 11), 0);
  EXPECT_EQ(GetLastError(), 5u);
  chmod((dir / "b").c_str(), 0644);
  EXPECT_EQ(MoveFileExA(Gbk(dir / "a").c_str(), Gbk(dir / "b").c_str(), 11), 1);
  EXPECT_EQ(qm::test::ReadFile(dir / "b"), "a");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

TEST(Win32Exports, FullPathsCanonicalPathsAndFolders) {
  struct Case {
    const char* in;
    const char* full;
    const char* part;
  } cases[] = {
      {"C:\\a\\..\\b\\.\\c.txt", "C:\\b\\c.txt", "c.txt"},
      {"c:/x//y/", "C:\\x\\y\\", nullptr},
      {"C:\\..\\..\\z", "C:\\z", "z"},
      {"D:\\\x81\x5c\\..\\q", "D:\\q", "q"},  // second byte 0x5C is no separator
      {"D:\\\x81\x5c\\q", "D:\\\x81\x5c\\q", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    char* part = nullptr;
    // The drive letter is upper-cased, slashes become backslashes, repeated separators merge, and
    // .. above the root stays at the root. part points at the last component, or is null when the
    // path ends in a separator.
    uint32_t n = GetFullPathNameA(c.in, sizeof buf, buf, &part);
    ASSERT_EQ(n, std::strlen(c.full));
    EXPECT_STREQ(buf, c.full);
    if (c.part) {
      ASSERT_NE(part, nullptr);
      EXPECT_STREQ(part, c.part);
    } else {
      EXPECT_EQ(part, nullptr);
    }
    // A buffer of 3 is too small, so the call returns the needed length counting the terminator:
    // for C:\z, 4 plus 1.
    EXPECT_EQ(GetFullPathNameA(c.in, 3, buf, nullptr), std::strlen(c.full) + 1);
  }
  char out[260];
  // Relative paths are canonicalized as well: b\..\. cancels out and leaves a\c.
  ASSERT_EQ(PathCanonicalizeA(out, "a\\b\\..\\.\\c"), 1);
  EXPECT_STREQ(out, "a\\c");

  char folder[260];
  // The folder id passed here maps to a fixed path, while an id that is not served returns
  // nonzero.
  EXPECT_EQ(SHGetFolderPathA(nullptr, 0x26, nullptr, 0, folder), 0);
  EXPECT_STREQ(folder, "C:\\Program Files");
  EXPECT_NE(SHGetFolderPathA(nullptr, 0x99, nullptr, 0, folder), 0);
  char me[8];
  // An 8-byte buffer gets a truncated name with the terminator in its last byte, the buffer size
  // as result, and error 122.
  EXPECT_EQ(GetModuleFileNameA(nullptr, me, sizeof me), sizeof me);
  EXPECT_EQ(GetLastError(), 122u);
  EXPECT_EQ(me[7], '\0');
}

}  // namespace
