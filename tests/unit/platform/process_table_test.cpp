#include "platform/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>
#include "unit/common/temp_folder.h"

namespace fs = std::filesystem;

namespace {

struct TempFolder {
  TempFolder() {
    std::string tmpl = qm::test::TempPath("qm-proc-XXXXXX");
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// A name in parentheses may hold ") (" and spaces: the fields after it still
// count from the last ')'. The child is a copy of sleep under such a name.
TEST(ProcessTable, StatOfAChildWithParenthesesInItsName) {
  TempFolder dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string program = dir.path + "/a) (b c";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  pid_t child = fork();
  if (child == 0) {
    execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  qm::platform::ProcessStat st;
  bool execed = false;
  for (int i = 0; i < 500 && !execed; ++i) {
    execed = qm::platform::ReadProcessStat(child, st) && st.name == "a) (b c";
    if (!execed) usleep(10000);
  }
  EXPECT_TRUE(execed) << st.name;
  EXPECT_EQ(st.parent, getpid());
  EXPECT_EQ(st.session, getsid(0));
  EXPECT_NE(st.state, 0);
  qm::platform::ProcessStat self;
  ASSERT_TRUE(qm::platform::ReadProcessStat(getpid(), self));
  EXPECT_GE(st.start_time, self.start_time);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(qm::platform::ReadProcessStat(child, st));
  EXPECT_FALSE(qm::platform::ReadProcessStat(0, st));
}

// The times in user mode grow with work, and the start lies between the boot
// and now.
TEST(ProcessTable, TimesAndBootTime) {
  const unsigned long long boot = qm::platform::BootTimeSeconds();
  ASSERT_GT(boot, 0u);
  ASSERT_LE(boot, static_cast<unsigned long long>(time(nullptr)));
  qm::platform::ProcessStat st;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  volatile unsigned long long sink = 0;
  while (qm::platform::ReadProcessStat(getpid(), st) && st.user_time + st.kernel_time == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 1000000; ++i) sink = sink + static_cast<unsigned long long>(i);
  }
  EXPECT_GT(st.user_time + st.kernel_time, 0u);
  const long hz = sysconf(_SC_CLK_TCK);
  ASSERT_GT(hz, 0);
  EXPECT_LE(boot + st.start_time / static_cast<unsigned long long>(hz), static_cast<unsigned long long>(time(nullptr)));
}

// The mapped files name the program and a file mapped after it was removed,
// without the kernel's mark; a process gone has none.
TEST(ProcessTable, MappedFilesDropTheRemovedMark) {
  TempFolder dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path + "/mapped.bin";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("bytes", f);
  fclose(f);
  FILE* r = fopen(file.c_str(), "r");
  ASSERT_NE(r, nullptr);
  void* map = mmap(nullptr, 5, PROT_READ, MAP_PRIVATE, fileno(r), 0);
  fclose(r);
  ASSERT_NE(map, MAP_FAILED);
  fs::remove(file);
  std::vector<std::string> files = qm::platform::ProcessMappedFiles(getpid());
  munmap(map, 5);
  EXPECT_NE(std::find(files.begin(), files.end(), qm::platform::OwnExecutablePath()), files.end());
  EXPECT_NE(std::find(files.begin(), files.end(), file), files.end());
  for (const std::string& path : files) EXPECT_EQ(path.find(" (deleted)"), std::string::npos) << path;
  EXPECT_TRUE(qm::platform::ProcessMappedFiles(0).empty());
}

}  // namespace
