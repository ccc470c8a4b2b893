/*
 * Checks qm_rmfile on a GBK path: it removes a read-only file, answers 0 when the file is already
 * gone, answers 0 for a folder but leaves it, and answers -1 for null.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/path.h"
#include "platform/readonly.h"
#include "runtime/exports_runtime.h"
#include "unit/common/test_files.h"

namespace {

using qm::test::TempDir;
using qm::test::WriteFile;

namespace fs = std::filesystem;

TEST(Files, RmfileDeletesReadOnlyFilesAndLeavesFolders) {
  TempDir dir;
  std::string f = dir / "ro.txt";
  WriteFile(f, "x");
  // The file is made read-only first, so the removal has to get past that flag.
  ASSERT_TRUE(qm::platform::SetReadOnlySystemPath(f.c_str(), true));
  EXPECT_EQ(qm_rmfile(qm::platform::FromSystemPath(f).c_str()), 0);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(qm_rmfile(qm::platform::FromSystemPath(f).c_str()), 0);  // no such file
  fs::create_directories(dir / "d");
  EXPECT_EQ(qm_rmfile(qm::platform::FromSystemPath(dir / "d").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir / "d"));
  EXPECT_EQ(qm_rmfile(nullptr), -1);
}

}  // namespace
