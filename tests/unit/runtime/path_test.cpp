/*
 * Tests the mapping between GBK paths, which use drive letters and backslashes, and UTF-8 system
 * paths, along with the per-letter drive folder table, case-insensitive matching of game folders
 * and the read-only flag. SetUp points QM_DRIVE_ROOT at the temporary folder, so a letter with no
 * override maps to drives/<lowercase letter> there. TearDown clears all 26 overrides and the
 * variable so no test sees another's table.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/path.h"
#include "platform/readonly.h"
#include "unit/common/test_files.h"

namespace {

using qm::test::ReadFile;
using qm::test::TempDir;
using qm::test::WriteFile;

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QM_DRIVE_ROOT", (dir_ / "drives").c_str(), 1); }
  void TearDown() override {
    // An empty folder puts a letter back to its default under the drive root, as DriveFolder('e')
    // shows later.
    for (char c = 'a'; c <= 'z'; ++c) qm::platform::SetDriveFolder(c, "");
    ::unsetenv("QM_DRIVE_ROOT");
  }
  TempDir dir_;
};

// Backslashes become slashes and an absolute system path passes through unchanged. A leading
// backslash roots the path at /, and a drive letter in either case maps to its lowercase folder,
// with "X:" alone giving that folder with no trailing slash. GBK text is turned into UTF-8.
TEST_F(PathTest, TranslatesSeparatorsDrivesAndText) {
  const std::string drives = dir_ / "drives";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\\b/c.txt", "a/b/c.txt"},
      {"/usr/lib/x", "/usr/lib/x"},
      {"\\work\\out\\", "/work/out/"},
      {"C:\\Games\\x.exe", drives + "/c/Games/x.exe"},
      {"d:/a", drives + "/d/a"},
      {"X:\\", drives + "/x/"},
      {"X:", drives + "/x"},
      // GBK trail byte 0x5C (the second byte of this character) is no separator.
      {"\xB5\x5C\\f", "\xE7\xA4\xAC/f"},
      {"\xD6\xD0\xCE\xC4\\a", "\xE4\xB8\xAD\xE6\x96\x87/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::platform::ToSystemPath(c.in), c.want) << c.in;
}

TEST_F(PathTest, DriveTableOverridesAndComesBack) {
  // The override is given with a trailing slash, yet joined paths have a single slash, and
  // FromSystemPath maps them back to the uppercase letter.
  qm::platform::SetDriveFolder('E', dir_ / "e-drive/");
  EXPECT_EQ(qm::platform::ToSystemPath("e:\\x\\y"), dir_ / "e-drive/x/y");
  EXPECT_EQ(qm::platform::FromSystemPath(dir_ / "e-drive/x/y"), "E:\\x\\y");
  EXPECT_EQ(qm::platform::FromSystemPath(dir_ / "drives/c/Games"), "C:\\Games");
  // A path under no drive folder comes back rooted at a backslash, with its UTF-8 turned into GBK.
  EXPECT_EQ(qm::platform::FromSystemPath("/tmp/\xE4\xB8\xAD\xE6\x96\x87"), "\\tmp\\\xD6\xD0\xCE\xC4");
  qm::platform::SetDriveFolder('e', "");
  EXPECT_EQ(qm::platform::DriveFolder('e'), dir_ / "drives/e");
}

// With the second argument true, each existing component is matched ignoring case. The first
// missing component and everything after it keep the given spelling, as NEW/File shows.
TEST_F(PathTest, GameFoldersMatchMissingComponentsIgnoringCase) {
  std::filesystem::create_directories(dir_ / "Game/Bin64");
  WriteFile(dir_ / "Game/Bin64/Client.EXE", "x");
  // dir_.gbk() ends in a backslash, since the rest of the path is appended to it directly.
  std::string shaped = dir_.gbk() + "GAME\\bin64\\client.exe";
  EXPECT_EQ(qm::platform::ToSystemPath(shaped, true), dir_ / "Game/Bin64/Client.EXE");
  // Without the flag nothing is matched; a missing tail keeps its spelling.
  EXPECT_EQ(qm::platform::ToSystemPath(shaped), dir_ / "GAME/bin64/client.exe");
  EXPECT_EQ(qm::platform::ToSystemPath(dir_.gbk() + "game\\NEW\\File", true), dir_ / "Game/NEW/File");
  // An existing exact name wins over another spelling.
  std::filesystem::create_directories(dir_ / "game");
  // With both Game and game present, the exact spelling is taken.
  EXPECT_EQ(qm::platform::ToSystemPath(dir_.gbk() + "game\\x", true), dir_ / "game/x");
}

// Setting read-only clears all three write bits (mode & 0222 is 0), and clearing it restores the
// owner write bit. For a path that does not exist, SetReadOnlyPath fails and IsReadOnlyPath
// reports false.
TEST_F(PathTest, ReadOnlyIsTheOwnerWriteBit) {
  std::string f = dir_ / "ro.txt";
  WriteFile(f, "x");
  std::string gbk = qm::platform::FromSystemPath(f);
  EXPECT_FALSE(qm::platform::IsReadOnlyPath(gbk));
  EXPECT_TRUE(qm::platform::SetReadOnlyPath(gbk, true));
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_TRUE(qm::platform::IsReadOnlyPath(gbk));
  EXPECT_TRUE(qm::platform::SetReadOnlyPath(gbk, false));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_FALSE(qm::platform::SetReadOnlyPath(gbk + "missing", true));
  EXPECT_FALSE(qm::platform::IsReadOnlyPath(gbk + "missing"));
}

}  // namespace
