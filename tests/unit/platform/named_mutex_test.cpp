/*
 * Tests the named-mutex helpers against a private runtime folder made fresh for each test. SetUp
 * points XDG_RUNTIME_DIR at a new temporary folder, so every CreateNamedMutex, NamedMutexExists
 * and UserRuntimeFolder call resolves there. The tests cover the create, exists and close
 * lifecycle, and that a lock file stays inside the folder whatever its name. They also check that
 * the descriptor is closed on exec and that a folder that is missing, not a folder, too open or a
 * link is refused. RuntimeFolderCheck tests the XDG_CACHE_HOME and HOME fallbacks when there is no
 * usable runtime directory.
 */
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>
#include "unit/common/temp_folder.h"

namespace fs = std::filesystem;

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = qm::test::TempPath("qm-mutex-XXXXXX");
    // mkdtemp replaces the trailing XXXXXX in the buffer itself and returns null on failure, so
    // tmpl holds the real folder name only after this succeeds.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Some RuntimeFolderMustBePrivate cases set XDG_CACHE_HOME, so it is cleared here to keep it
    // out of later tests.
    unsetenv("XDG_CACHE_HOME");
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(NamedMutexTest, ExistsWhileHeldAndGoesAwayWithTheLastHandle) {
  int first = -1, second = -1;
  ASSERT_EQ(qm::platform::CreateNamedMutex("QuillmarshMutex", &first), qm::platform::NamedMutexResult::kCreated);
  EXPECT_GE(first, 0);
  EXPECT_TRUE(qm::platform::NamedMutexExists("QuillmarshMutex"));
  // The name is already held, so this call reports kExists and leaves the out descriptor untouched
  // at -1.
  EXPECT_EQ(qm::platform::CreateNamedMutex("QuillmarshMutex", &second), qm::platform::NamedMutexResult::kExists);
  EXPECT_EQ(second, -1);
  EXPECT_FALSE(qm::platform::NamedMutexExists("OtherMutex"));
  qm::platform::CloseNamedMutex(first);
  // Closing the only handle makes the name free again, so the next create reports kCreated once
  // more.
  EXPECT_FALSE(qm::platform::NamedMutexExists("QuillmarshMutex"));
  ASSERT_EQ(qm::platform::CreateNamedMutex("QuillmarshMutex", &second), qm::platform::NamedMutexResult::kCreated);
  qm::platform::CloseNamedMutex(second);
}

TEST_F(NamedMutexTest, LivesInAPrivateFolderAndIsNotInherited) {
  int fd = -1;
  // A name with ../ parts must still land in the runtime folder, which the loop below checks for
  // every regular file.
  ASSERT_EQ(qm::platform::CreateNamedMutex("../../escape/x", &fd), qm::platform::NamedMutexResult::kCreated);
  std::string folder = qm::platform::UserRuntimeFolder();
  EXPECT_EQ(folder, dir_ + "/quillmarsh/");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Every lock file stays inside the folder, whatever the name says.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (e.is_regular_file()) {
      // UserRuntimeFolder ends with a slash, so one is added to the parent path before comparing.
      EXPECT_EQ(e.path().parent_path().string() + "/", folder) << e.path();
    }
  }
  // Without FD_CLOEXEC the spawned sleep would inherit the lock, and the object would outlive this
  // process's close.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  // A child process that was started while the lock was held does not keep
  // it: once this process lets go, the object is gone although the child runs.
  // (posix_spawn returns once the child has been exec'd.)
  pid_t child = -1;
  char arg0[] = "sleep", arg1[] = "30";
  char* args[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, args, environ), 0);
  qm::platform::CloseNamedMutex(fd);
  EXPECT_FALSE(qm::platform::NamedMutexExists("../../escape/x"));
  // The child is killed and then reaped so that no zombie is left behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(NamedMutexTest, AFolderOfSomeoneElseIsRefused) {
  // A plain file where the folder should be: no folder, no lock.
  fs::create_directories(dir_);
  {
    FILE* f = fopen((dir_ + "/quillmarsh").c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
  }
  int fd = -1;
  // Because a regular file sits where the folder should be, creation fails and fd stays -1.
  EXPECT_EQ(qm::platform::CreateNamedMutex("QuillmarshMutex", &fd), qm::platform::NamedMutexResult::kFailed);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(qm::platform::UserRuntimeFolder(), "");
}

// The runtime folder must be private to the user: XDG_RUNTIME_DIR as the
// base-directory rules require it (this user's, mode 0700), our folder in it
// likewise; without XDG_RUNTIME_DIR a private folder in the user's cache,
// never a guessable name under /tmp.
TEST_F(NamedMutexTest, RuntimeFolderMustBePrivate) {
  struct Case {
    const char* name;
    // prepare builds folders under root, and env then points the environment variables at them.
    std::function<void(const std::string& root)> prepare;  // root: a fresh folder, mode 0700
    std::function<void(const std::string& root)> env;
    std::string folder;   // expected, relative to root; empty: refused
    std::string problem;  // part of the reason when refused
  };
  auto xdg = [](const std::string& sub) {
    return [sub](const std::string& root) { setenv("XDG_RUNTIME_DIR", (root + sub).c_str(), 1); };
  };
  auto no_xdg_cache = [](const std::string& sub) {
    return [sub](const std::string& root) {
      unsetenv("XDG_RUNTIME_DIR");
      setenv("XDG_CACHE_HOME", (root + sub).c_str(), 1);
    };
  };
  auto dir = [](const std::string& sub, mode_t mode) {
    return [sub, mode](const std::string& root) {
      fs::create_directories(root + sub);
      // ASSERT inside a void lambda only ends the lambda, not the test case.
      ASSERT_EQ(chmod((root + sub).c_str(), mode), 0);
    };
  };
  const std::vector<Case> cases = {
      {"private runtime dir", dir("/run", 0700), xdg("/run"), "/run/quillmarsh/", ""},
      {"trailing slash", dir("/run", 0700), xdg("/run/"), "/run/quillmarsh/", ""},
      {"open runtime dir", dir("/run", 0777), xdg("/run"), "", "mode 0777, not 0700"},
      {"group-readable runtime dir", dir("/run", 0750), xdg("/run"), "", "mode 0750"},
      {"missing runtime dir", [](const std::string&) {}, xdg("/run"), "", "XDG_RUNTIME_DIR"},
      {"our folder open",
       [&](const std::string& root) {
         dir("/run", 0700)(root);
         dir("/run/quillmarsh", 0755)(root);
       },
       xdg("/run"), "", "mode 0755"},
      {"our folder a link",
       [&](const std::string& root) {
         dir("/run", 0700)(root);
         dir("/elsewhere", 0700)(root);
         fs::create_directory_symlink(root + "/elsewhere", root + "/run/quillmarsh");
       },
       xdg("/run"), "", "not a folder"},
      {"no runtime dir: cache home", [](const std::string&) {}, no_xdg_cache("/cache"), "/cache/quillmarsh-runtime/",
       ""},
      {"relative runtime dir counts as none", [](const std::string&) {},
       [](const std::string& root) {
         // "run" is not an absolute path, so it counts as unset and the cache fallback under
         // root/cache is chosen.
         setenv("XDG_RUNTIME_DIR", "run", 1);
         setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
       },
       "/cache/quillmarsh-runtime/", ""},
      {"no runtime dir: home", [](const std::string&) {},
       [](const std::string& root) {
         unsetenv("XDG_RUNTIME_DIR");
         unsetenv("XDG_CACHE_HOME");
         setenv("HOME", (root + "/home").c_str(), 1);
       },
       "/home/.cache/quillmarsh-runtime/", ""},
      {"cache anyone may write", dir("/cache", 01777), no_xdg_cache("/cache"), "", "others may write"},
  };
  // One case overwrites HOME, so it is saved here and set back after the loop.
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own root, case0, case1 and so on, so folders made by one case never
    // satisfy another.
    const std::string root = dir_ + "/case" + std::to_string(n++);
    ASSERT_TRUE(fs::create_directories(root));
    c.prepare(root);
    c.env(root);
    // With umask 0, a 0700 result shows that the code sets the mode itself rather than relying on
    // the umask.
    umask(0);  // the folder is 0700 whatever the umask lets through
    qm::platform::RuntimeFolderCheck check = qm::platform::CheckUserRuntimeFolder();
    umask(022);
    if (c.folder.empty()) {
      EXPECT_EQ(check.folder, "");
      // A refusal must name its cause. For example, the group-readable case must mention "mode
      // 0750".
      EXPECT_NE(check.problem.find(c.problem), std::string::npos) << check.problem;
      EXPECT_EQ(qm::platform::UserRuntimeFolder(), "");
      int fd = -1;
      EXPECT_EQ(qm::platform::CreateNamedMutex("QuillmarshMutex", &fd), qm::platform::NamedMutexResult::kFailed);
    } else {
      EXPECT_EQ(check.folder, root + c.folder) << check.problem;
      // fallback is expected exactly for the cache and HOME cases, whose folder is
      // quillmarsh-runtime. For example, the "trailing slash" case expects root/run/quillmarsh/
      // with fallback false.
      EXPECT_EQ(check.fallback, c.folder.find("quillmarsh-runtime") != std::string::npos);
      struct stat st {};
      // lstat does not follow a link, so a symlink at the folder's place would fail the mode
      // check.
      ASSERT_EQ(lstat(check.folder.c_str(), &st), 0);
      // The 07777 mask also takes in the sticky and set-id bits, so a folder like the 01777 cache
      // would not pass.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }
  setenv("HOME", saved_home.c_str(), 1);

  // A runtime dir of another user (only root can make one here).
  if (geteuid() == 0) {
    const std::string foreign = dir_ + "/foreign";
    ASSERT_TRUE(fs::create_directories(foreign));
    ASSERT_EQ(chmod(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    setenv("XDG_RUNTIME_DIR", foreign.c_str(), 1);
    qm::platform::RuntimeFolderCheck check = qm::platform::CheckUserRuntimeFolder();
    EXPECT_EQ(check.folder, "");
    EXPECT_NE(check.problem.find("owned by user 65534"), std::string::npos) << check.problem;
  }
}
