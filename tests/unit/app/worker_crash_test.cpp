// A crash on a script worker, from a script through the exports: the
// worker's guard runs the crash filter, which logs the workers' recent
// scripts, and the process ends with -1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include "app/crash.h"
#include "runtime/folders.h"
#include "scripthost/thread_set.h"
#include "unit/app/shell_test_env.h"
#include "unit/common/minidump_reader.h"

namespace fs = std::filesystem;
using namespace qm::scripthost;

// The crash happens on a worker thread, so the process ends with -1, which the wait status reports
// as 255; EnterCrashGuard receives -2, the value the main-thread case expects. The box script
// overwrites its output file instead of appending to it.
TEST(WorkerCrashTest, CrashMeFromAScriptOnWorkerTwo) {
  GTEST_FLAG_SET(death_test_style, "fast");
  ShellTestRoot();
  std::string box = ShellTestRoot() + "/worker-box.sh";
  std::ofstream(box) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << ShellTestRoot() << "/worker-box.txt\n";
  chmod(box.c_str(), 0700);
  // Removing the old dump makes the later Load read this run's dump.
  fs::remove(ShellTestCache() + "0.dmp");
  EXPECT_EXIT(
      {
        qm::runtime::GetLaunchState().browser_process = true;
        qm::runtime::GetLaunchState().revision = 81719;
        qm::app::PrepareCrashCapture();
        qm::app::SetCrashBoxProgram(box);
        qm::platform::EnterCrashGuard(-2);
        SetScriptLoader([](const std::string&, std::string* bytes) {
          *bytes = "ffi = require('ffi')";
          // Every requested script gets the same text, so each require in the posted script
          // succeeds.
          return true;
        });
        static ThreadSet set;
        g_thread_set.store(&set);
        set.Init(kWorkerCount);
        set.Post(EXEC_THREAD, nullptr, false, false,
                 "require('qm_cdef') ffi.C.qm_set_memo(4, 'from lua') ffi.C.qm_crash_me()", 0);
        sleep(60);  // bound: the worker ends the process long before
        _exit(3);
      },
      ::testing::ExitedWithCode(255), "");
  std::string log = ShellTestLog();
  // The log is shared with other cases, so only the text after the last "crashed!" is examined.
  size_t at = log.rfind("crashed!");
  ASSERT_NE(at, std::string::npos) << log;
  std::string tail = log.substr(at);
  EXPECT_NE(tail.find("version: 81719, stack: 0x"), std::string::npos);
  EXPECT_NE(tail.find("memo: 4 from lua"), std::string::npos);
  EXPECT_NE(tail.find("ThreadSet::Dump()"), std::string::npos);
  EXPECT_NE(tail.find("********thread index 2 (executing)******"), std::string::npos) << tail;
  EXPECT_NE(tail.find("qm_crash_me()"), std::string::npos) << "the worker's recent script";
  EXPECT_NE(ReadText(ShellTestRoot() + "/worker-box.txt").find("--text=发生异常, 错误报告已生成"), std::string::npos);
  MinidumpReader md;
  ASSERT_TRUE(md.Load(ShellTestCache() + "0.dmp")) << md.error();
  auto [exc, size] = md.Stream(6);
  // 168 bytes is the size of a minidump exception stream.
  ASSERT_EQ(size, 168u);
  // On Linux the main thread's id equals the process id, so a different id shows that the fault
  // was recorded on the worker.
  EXPECT_NE(md.U32(exc), static_cast<uint32_t>(getpid()));  // not the main thread
  fs::remove(ShellTestCache() + "0.dmp");
}
