#include "platform/named_mutex.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

namespace fs = std::filesystem;

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-mutex-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(NamedMutexTest, ExistsWhileHeldAndGoesAwayWithTheLastHandle) {
  int first = -1, second = -1;
  ASSERT_EQ(CreateNamedMutex("QuillmarshMutex", &first), NamedMutexResult::kCreated);
  EXPECT_GE(first, 0);
  EXPECT_TRUE(NamedMutexExists("QuillmarshMutex"));
  EXPECT_EQ(CreateNamedMutex("QuillmarshMutex", &second), NamedMutexResult::kExists);
  EXPECT_EQ(second, -1);
  EXPECT_FALSE(NamedMutexExists("OtherMutex"));
  CloseNamedMutex(first);
  EXPECT_FALSE(NamedMutexExists("QuillmarshMutex"));
  ASSERT_EQ(CreateNamedMutex("QuillmarshMutex", &second), NamedMutexResult::kCreated);
  CloseNamedMutex(second);
}

TEST_F(NamedMutexTest, LivesInAPrivateFolderAndIsNotInherited) {
  int fd = -1;
  ASSERT_EQ(CreateNamedMutex("../../escape/x", &fd), NamedMutexResult::kCreated);
  std::string folder = UserRuntimeFolder();
  EXPECT_EQ(folder, dir_ + "/quillmarsh/");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Every lock file stays inside the folder, whatever the name says.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (e.is_regular_file()) EXPECT_EQ(e.path().parent_path().string() + "/", folder) << e.path();
  }
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  // A child process that was started while the lock was held does not keep
  // it: once this process lets go, the object is gone although the child runs.
  // (posix_spawn returns once the child has been exec'd.)
  pid_t child = -1;
  char arg0[] = "sleep", arg1[] = "30";
  char* args[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, args, environ), 0);
  CloseNamedMutex(fd);
  EXPECT_FALSE(NamedMutexExists("../../escape/x"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(NamedMutexTest, AFolderOfSomeoneElseIsRefused) {
  // A plain file where the folder should be: no folder, no lock.
  fs::create_directories(dir_);
  { FILE* f = fopen((dir_ + "/quillmarsh").c_str(), "w"); ASSERT_TRUE(f); fclose(f); }
  int fd = -1;
  EXPECT_EQ(CreateNamedMutex("QuillmarshMutex", &fd), NamedMutexResult::kFailed);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(UserRuntimeFolder(), "");
}
