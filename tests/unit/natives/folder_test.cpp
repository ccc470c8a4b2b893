/*
 * Drives CopyTree, MoveTree, RemoveTree, IsProtectedFolder and MoveToTrash against small trees in
 * a temporary folder. The tests check file contents, that symbolic links are copied and moved as
 * links and never followed, and which shell error codes faults give. MakeTree builds the shared
 * tree. ChildDescriptors starts the fake tool with a bare posix_spawn and returns the descriptors
 * it finds open, so one test can check that a walk on another thread leaks none into a program
 * started meanwhile.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "natives/folder_ops.h"
#include "natives/system_errors.h"
#include "unit/natives/test_util.h"

using namespace qm::natives;
using qm::test::Exists;
using qm::test::IsLink;
using qm::test::ReadFile;
using qm::test::ReadToEnd;
using qm::test::TempDir;
using qm::test::WriteFile;

namespace {

// src/a.txt, src/sub/b.txt, src/sub/empty/, src/out -> ../outside (a link
// pointing out of the tree), outside/keep.txt.
void MakeTree(const TempDir& d) {
  // ASSERT_EQ inside this void helper returns only from MakeTree, so a failed link leaves the
  // calling test running on a partial tree.
  WriteFile(d / "src/a.txt", "A");
  WriteFile(d / "src/sub/b.txt", "B");
  std::filesystem::create_directories(d / "src/sub/empty");
  WriteFile(d / "outside/keep.txt", "keep");
  ASSERT_EQ(symlink("../outside", (d / "src/out").c_str()), 0);
  ASSERT_EQ(symlink("../../outside/keep.txt", (d / "src/sub/keep-link").c_str()), 0);
}

// The descriptors a child started by a plain spawn (no clean-up of its own,
// as other libraries start theirs) finds open, one per line.
std::string ChildDescriptors() {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child, while the dup2 onto descriptor 1 gives it a
  // copy without that flag, so only 0, 1, 2 and anything leaked should be listed.
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const char* argv[] = {QM_FAKE_TOOL, "--fake-fds", nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, QM_FAKE_TOOL, &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end before reading, otherwise ReadToEnd would never see end of
  // file; after a failed spawn it then reads nothing at once.
  close(fds[1]);
  std::string out = ReadToEnd(fds[0]);
  if (rc != 0) return "spawn failed";
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// The walks hold folder descriptors of their own; none may reach a program
// that another thread starts meanwhile.
TEST(FolderWalk, DescriptorsStayOutOfChildren) {
  TempDir d;
  // 200 folders make each copy and removal long enough to overlap the spawns below.
  for (int i = 0; i < 200; ++i) WriteFile(d / ("src/f" + std::to_string(i) + "/x"), "x");
  const std::string before = ChildDescriptors();
  // The baseline must start with stdin, stdout and stderr; rfind at position 0 is a prefix test.
  ASSERT_EQ(before.rfind("0\n1\n2\n", 0), 0u) << before;
  std::atomic<bool> done{false};
  std::thread walker([&] {
    while (!done.load()) {
      CopyTree(d / "src", d / "copy");
      RemoveTree(d / "copy");
    }
  });
  // Any folder descriptor the walker holds without close-on-exec would show as an extra line in
  // one of these 40 listings.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ChildDescriptors(), before) << "spawn " << i;
  done = true;
  walker.join();
}

TEST(FolderCopy, NewTargetBecomesTheCopyAndLinksStayLinks) {
  TempDir d;
  MakeTree(d);
  ASSERT_EQ(CopyTree(d / "src", d / "deep/new"), 0);
  EXPECT_EQ(ReadFile(d / "deep/new/a.txt"), "A");
  EXPECT_EQ(ReadFile(d / "deep/new/sub/b.txt"), "B");
  EXPECT_TRUE(std::filesystem::is_directory(d / "deep/new/sub/empty"));
  EXPECT_TRUE(IsLink(d / "deep/new/out"));
  EXPECT_TRUE(IsLink(d / "deep/new/sub/keep-link"));
  // The link text is copied as written, not rewritten for its new place, where it no longer
  // resolves.
  EXPECT_EQ(std::filesystem::read_symlink(d / "deep/new/out"), "../outside");
}

TEST(FolderCopy, ExistingTargetReceivesTheSourceUnderItsOwnName) {
  TempDir d;
  MakeTree(d);
  std::filesystem::create_directories(d / "dest");
  ASSERT_EQ(CopyTree(d / "src", d / "dest"), 0);
  EXPECT_EQ(ReadFile(d / "dest/src/a.txt"), "A");
  // A second copy merges and overwrites, read-only files included.
  WriteFile(d / "src/a.txt", "A2");
  chmod((d / "dest/src/a.txt").c_str(), 0444);
  // Trailing slashes on both sides still put the source at dest/src, and the 0444 target is
  // overwritten.
  ASSERT_EQ(CopyTree(d / "src/", d / "dest/"), 0);
  EXPECT_EQ(ReadFile(d / "dest/src/a.txt"), "A2");
  // A single file goes inside an existing folder, or becomes a new name.
  ASSERT_EQ(CopyTree(d / "src/a.txt", d / "dest"), 0);
  EXPECT_EQ(ReadFile(d / "dest/a.txt"), "A2");
  ASSERT_EQ(CopyTree(d / "src/a.txt", d / "dest/renamed.txt"), 0);
  EXPECT_EQ(ReadFile(d / "dest/renamed.txt"), "A2");
}

TEST(FolderCopy, FaultsGiveShellCodes) {
  TempDir d;
  MakeTree(d);
  EXPECT_EQ(CopyTree(d / "missing", d / "x"), static_cast<int>(kErrorFileNotFound));
  EXPECT_FALSE(Exists(d / "x"));
  EXPECT_EQ(CopyTree(d / "src", d / "src/sub/inner"), kOpDestSubtree);
  EXPECT_FALSE(Exists(d / "src/sub/inner"));
  // src/./a.txt names the same file, so the copy is refused and the content stays A.
  EXPECT_EQ(CopyTree(d / "src/a.txt", d / "src/./a.txt"), kOpSameFile);
  EXPECT_EQ(ReadFile(d / "src/a.txt"), "A");
}

TEST(FolderMove, RenamesAndMergesWithoutFollowingLinks) {
  TempDir d;
  MakeTree(d);
  ASSERT_EQ(MoveTree(d / "src", d / "moved"), 0);
  EXPECT_FALSE(Exists(d / "src"));
  EXPECT_EQ(ReadFile(d / "moved/sub/b.txt"), "B");
  EXPECT_TRUE(IsLink(d / "moved/out"));
  // Into an existing folder that already holds one of that name: merged.
  WriteFile(d / "dest/moved/old.txt", "old");
  ASSERT_EQ(MoveTree(d / "moved", d / "dest"), 0);
  EXPECT_FALSE(Exists(d / "moved"));
  EXPECT_EQ(ReadFile(d / "dest/moved/a.txt"), "A");
  EXPECT_EQ(ReadFile(d / "dest/moved/old.txt"), "old");
  // src/out was moved as a link, so the file it points to is untouched.
  EXPECT_EQ(ReadFile(d / "outside/keep.txt"), "keep");
  EXPECT_EQ(MoveTree(d / "missing", d / "dest"), static_cast<int>(kErrorFileNotFound));
}

TEST(FolderMove, AcrossFileSystems) {
  TempDir d;
  std::string other_base = "/dev/shm";
  struct stat a, b;
  // /dev/shm is used only when it lies on a different device from the temporary folder.
  if (stat(d.path().c_str(), &a) != 0 || stat(other_base.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  char tmpl[] = "/dev/shm/qmnat-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string other = tmpl;
  MakeTree(d);
  // rename cannot cross file systems, so success here shows MoveTree still moves the whole tree,
  // links as links, between devices.
  EXPECT_EQ(MoveTree(d / "src", other + "/moved"), 0);
  EXPECT_FALSE(Exists(d / "src"));
  EXPECT_EQ(ReadFile(other + "/moved/sub/b.txt"), "B");
  EXPECT_TRUE(IsLink(other + "/moved/out"));
  EXPECT_EQ(ReadFile(d / "outside/keep.txt"), "keep");
  // This folder lies outside TempDir and must be removed by hand.
  std::filesystem::remove_all(other);
}

TEST(FolderRemove, RemovesTheTreeButNothingALinkPointsTo) {
  TempDir d;
  MakeTree(d);
  // A folder without write permission must still be removed.
  chmod((d / "src/sub/empty").c_str(), 0500);
  ASSERT_EQ(RemoveTree(d / "src"), 0);
  EXPECT_FALSE(Exists(d / "src"));
  EXPECT_EQ(ReadFile(d / "outside/keep.txt"), "keep");
  // Removing a missing tree counts as success, unlike copying or moving one.
  EXPECT_EQ(RemoveTree(d / "src"), 0);  // nothing there any more

  // A link to a folder, given as the folder to remove: the link goes.
  ASSERT_EQ(symlink((d / "outside").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(RemoveTree(d / "link"), 0);
  EXPECT_FALSE(Exists(d / "link"));
  EXPECT_EQ(ReadFile(d / "outside/keep.txt"), "keep");
}

TEST(FolderRemove, ProtectedFolders) {
  TempDir d;
  std::string home = d / "home/user";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(d / "drives/c");
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  std::vector<std::string> roots{d / "drives/c"};
  // The root, a doubled slash and the empty path are protected, as are home, its parent, a
  // spelling that resolves to home, a drive root and its parent; folders below home or a drive
  // root are not.
  EXPECT_TRUE(IsProtectedFolder("/", roots));
  EXPECT_TRUE(IsProtectedFolder("//", roots));
  EXPECT_TRUE(IsProtectedFolder("", roots));
  EXPECT_TRUE(IsProtectedFolder(home, roots));
  EXPECT_TRUE(IsProtectedFolder(home + "/", roots));
  EXPECT_TRUE(IsProtectedFolder(d / "home", roots));
  EXPECT_TRUE(IsProtectedFolder(home + "/x/..", roots));
  EXPECT_TRUE(IsProtectedFolder(d / "drives/c", roots));
  EXPECT_TRUE(IsProtectedFolder(d / "drives", roots));
  EXPECT_FALSE(IsProtectedFolder(home + "/games", roots));
  EXPECT_FALSE(IsProtectedFolder(d / "drives/c/games", roots));
  // A link that leads to the home folder counts as the home folder.
  ASSERT_EQ(symlink(home.c_str(), (d / "to-home").c_str()), 0);
  EXPECT_TRUE(IsProtectedFolder(d / "to-home", roots));
  setenv("HOME", old_home.c_str(), 1);
}

TEST(Trash, ItemsGoToTheFreedesktopTrash) {
  TempDir d;
  std::string old = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
  WriteFile(d / "docs/old file%.txt", "one");
  // The name holds a space and a percent sign to check the escaping of the Path line.
  ASSERT_EQ(MoveToTrash(d / "docs/old file%.txt"), 0);
  EXPECT_FALSE(Exists(d / "docs/old file%.txt"));
  EXPECT_EQ(ReadFile(d / "data/Trash/files/old file%.txt"), "one");
  std::string info = ReadFile(d / "data/Trash/info/old file%.txt.trashinfo");
  // The info file must begin with the [Trash Info] header and Path key, and the path must be
  // percent-encoded.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
  EXPECT_NE(info.find("/docs/old%20file%25.txt\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\nDeletionDate="), std::string::npos);
  // The same name again gets a free one.
  WriteFile(d / "docs/old file%.txt", "two");
  ASSERT_EQ(MoveToTrash(d / "docs/old file%.txt"), 0);
  EXPECT_EQ(ReadFile(d / "data/Trash/files/old file%.txt.2"), "two");
  EXPECT_TRUE(Exists(d / "data/Trash/info/old file%.txt.2.trashinfo"));
  // Folders go whole.
  WriteFile(d / "docs/sub/x.txt", "x");
  ASSERT_EQ(MoveToTrash(d / "docs/sub"), 0);
  EXPECT_EQ(ReadFile(d / "data/Trash/files/sub/x.txt"), "x");
  EXPECT_EQ(MoveToTrash(d / "docs/missing"), static_cast<int>(kErrorFileNotFound));
  // XDG_DATA_HOME is restored, or unset if it had no value before.
  if (old.empty())
    unsetenv("XDG_DATA_HOME");
  else
    setenv("XDG_DATA_HOME", old.c_str(), 1);
}

}  // namespace
