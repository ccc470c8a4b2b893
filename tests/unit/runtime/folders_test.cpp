/*
 * Tests the path-string helpers and the folder exports. It covers slash and trailing-backslash
 * shaping, and qm_mkdir creating every level, including drive paths placed under QM_DRIVE_ROOT. It
 * also covers existence checks that tell folders from files, and a recursive listing with a
 * bounded depth.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/path.h"
#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "unit/common/test_files.h"

namespace {

using qm::test::TempDir;
using qm::test::WriteFile;

namespace fs = std::filesystem;

TEST(Files, PathShapes) {
  // ParentFolder keeps everything up to and including the last backslash, so "a\b\" is its own
  // parent and a path with no backslash comes back unchanged. EnsureTrailingBackslash turns the
  // empty path into a lone backslash.
  struct Case {
    std::string in, to_back, strip, ensure, parent;
  } cases[] = {
      {"a/b/", "a\\b\\", "a\\b", "a\\b\\", "a\\b\\"},
      {"a\\b", "a\\b", "a\\b", "a\\b\\", "a\\"},
      {"file", "file", "file", "file\\", "file"},
      {"", "", "", "\\", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qm::runtime::ToBackslashes(c.in), c.to_back) << c.in;
    EXPECT_EQ(qm::runtime::StripTrailingBackslash(c.in), c.strip) << c.in;
    EXPECT_EQ(qm::runtime::EnsureTrailingBackslash(c.in), c.ensure) << c.in;
    EXPECT_EQ(qm::runtime::ParentFolder(c.in), c.parent) << c.in;
  }
}

TEST(Files, MkdirCreatesEveryLevel) {
  TempDir dir;
  std::string base = dir.gbk();
  // qm_mkdir answers 0 on success, even when the folders already exist. It answers 1 when a level
  // is a file or the path is empty, and -1 for null. Either separator is accepted.
  EXPECT_EQ(qm_mkdir((base + "a/b/c").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(qm_mkdir((base + "a\\b\\c\\").c_str()), 0);
  WriteFile(dir / "a/file", "x");
  EXPECT_EQ(qm_mkdir((base + "a\\file\\c").c_str()), 1);
  EXPECT_EQ(qm_mkdir(""), 1);
  EXPECT_EQ(qm_mkdir(nullptr), -1);
  EXPECT_TRUE(qm_dir_exists((base + "a\\b").c_str()));
  EXPECT_FALSE(qm_file_exists((base + "a\\b").c_str()));
  EXPECT_TRUE(qm_file_exists((base + "a\\file").c_str()));
  EXPECT_FALSE(qm_dir_exists((base + "a\\file").c_str()));
  EXPECT_FALSE(qm_file_exists(nullptr));
  EXPECT_FALSE(qm_dir_exists(nullptr));
}

TEST(Files, MkdirOfADriveMakesTheDriveFolder) {
  TempDir dir;
  ::setenv("QM_DRIVE_ROOT", (dir / "drives").c_str(), 1);
  EXPECT_EQ(qm_mkdir("C:\\"), 0);
  EXPECT_EQ(qm_mkdir("C:\\Games\\One"), 0);
  EXPECT_TRUE(fs::is_directory(dir / "drives/c/Games/One"));
  ::unsetenv("QM_DRIVE_ROOT");
}

TEST(Files, ListFilesRecursiveStopsAtTenLevels) {
  TempDir dir;
  std::string p = dir / "t";
  // Builds eleven nested levels with one file f<level> in each. The expected list holds only
  // levels 0 to 9, so the eleventh file must not be listed.
  for (int level = 0; level < 11; ++level) {
    fs::create_directories(p);
    WriteFile(p + "/f" + std::to_string(level), "x");
    p += "/d";
  }
  std::vector<std::string> files;
  // The listing's order is not checked, so both lists are sorted before they are compared.
  EXPECT_TRUE(qm::runtime::ListFilesRecursive(qm::platform::FromSystemPath(dir / "t") + "\\", files, 0));
  std::sort(files.begin(), files.end());
  std::vector<std::string> want;
  std::string folder = qm::platform::FromSystemPath(dir / "t");
  for (int level = 0; level < 10; ++level) {
    want.push_back(folder + "\\f" + std::to_string(level));
    folder += "\\d";
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
  std::vector<std::string> none;
  EXPECT_FALSE(qm::runtime::ListFilesRecursive(qm::platform::FromSystemPath(dir / "missing"), none, 0));
  // With 10 as the last argument the call answers false.
  EXPECT_FALSE(qm::runtime::ListFilesRecursive(qm::platform::FromSystemPath(dir / "t"), none, 10));
}

}  // namespace
