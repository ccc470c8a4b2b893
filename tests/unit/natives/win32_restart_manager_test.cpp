// The system-named restart manager and process functions on a real child:
// the session finds the process that runs a registered file, the process
// functions open, time, name and end it, and never end the caller.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "natives/exports_win32.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "unit/natives/test_util.h"
#include "unit/natives/win32_records.h"

namespace {

using qm::test::TempDir;

// Converts a UTF-8 host path into the exports' form. QueryFullProcessImageNameA must return
// exactly this text, and GbkToUtf16 turns it into the registered name.
std::string Gbk(const std::string& utf8_path) { return qm::platform::FromSystemPath(utf8_path); }

TEST(Win32Exports, RestartManagerFindsAndEndsAChildButNeverTheCaller) {
  TempDir dir;
  const std::string program = dir / "child.exe";
  // A copy of sleep under its own name, so the child's image is a file the session can be asked
  // about.
  std::filesystem::copy_file("/bin/sleep", program);
  chmod(program.c_str(), 0755);
  pid_t child = fork();
  if (child == 0) {
    // Thirty seconds outlives the test. A failed exec leaves by _exit, so the child never goes on
    // into the parent's tests.
    execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  bool execed = false;
  // Right after fork the child still runs this test's image. This waits up to 500 times 10 ms (5
  // s) until /proc shows the copied program.
  for (int i = 0; i < 500 && !execed; ++i) {
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), buf, sizeof buf);
    execed = n > 0 && std::string(buf, n) == program;
    if (!execed) usleep(10000);
  }
  ASSERT_TRUE(execed);

  uint32_t session = 0;
  char16_t key[33];
  ASSERT_EQ(RmStartSession(&session, 0, key), 0u);
  std::u16string name = qm::platform::cp::GbkToUtf16(Gbk(program));
  const char16_t* names[] = {name.c_str()};
  ASSERT_EQ(RmRegisterResources(session, 1, names, 0, nullptr, 0, nullptr), 0u);
  uint32_t needed = 0, count = 0, reasons = 0;
  // Without an array the call fails with 234 but still sets needed. After that, count is the
  // capacity on input and the number of entries filled on output.
  EXPECT_EQ(RmGetList(session, &needed, &count, nullptr, &reasons), 234u);
  ASSERT_EQ(needed, 1u);
  RM_PROCESS_INFO info[4];
  count = 4;
  ASSERT_EQ(RmGetList(session, &needed, &count, info, &reasons), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(info[0].pid, static_cast<uint32_t>(child));
  EXPECT_EQ(RmEndSession(session), 0u);
  EXPECT_EQ(RmEndSession(session), 6u);
  EXPECT_EQ(RmGetList(session, &needed, &count, info, &reasons), 6u);

  void* h = OpenProcess(0x401, 0, static_cast<uint32_t>(child));
  ASSERT_NE(h, nullptr);
  FILETIME created, other;
  ASSERT_EQ(GetProcessTimes(h, &created, &other, &other, &other), 1);
  // Matching the start time that RmGetList reported ties the listed entry to this very process.
  // The other three times are scratch.
  EXPECT_EQ(CompareFileTime(&created, &info[0].start), 0);
  char image[1024];
  uint32_t size = sizeof image;
  ASSERT_EQ(QueryFullProcessImageNameA(h, 0, image, &size), 1);
  EXPECT_EQ(std::string(image, size), Gbk(program));
  // Exit code 9 shows up at waitpid as SIGKILL, and the waitpid also reaps the child.
  EXPECT_EQ(TerminateProcess(h, 9), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(CloseHandle(h), 1);
  EXPECT_EQ(CloseHandle(h), 0);

  // The caller itself: through the pseudo handle or its own id.
  EXPECT_EQ(TerminateProcess(GetCurrentProcess(), 9), 0);
  void* self = OpenProcess(0x401, 0, static_cast<uint32_t>(getpid()));
  ASSERT_NE(self, nullptr);
  // The caller can open itself by its own id, but ending it is refused with last error 5.
  EXPECT_EQ(TerminateProcess(self, 9), 0);
  EXPECT_EQ(GetLastError(), 5u);
  CloseHandle(self);
  EXPECT_EQ(OpenProcess(1, 0, 0), nullptr);

  // The root and the empty path count as protected, and an ordinary temporary folder does not.
  EXPECT_TRUE(qm_is_kill_protected_folder("/"));
  EXPECT_TRUE(qm_is_kill_protected_folder(""));
  EXPECT_FALSE(qm_is_kill_protected_folder(Gbk(dir.path()).c_str()));
}

}  // namespace
