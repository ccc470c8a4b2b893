/*
 * Drives the crash filter in forked death-test children and checks what it leaves behind: the
 * shared log, the minidump in the cache folder, and the recorded arguments of the message-box
 * program. `SetUp` must call `ShellTestRoot` before `PrepareCrashCapture`, so the folders and log
 * exist when capture is prepared. `RunFilter` builds a SIGSEGV context by hand, and the filter
 * returns to the caller afterwards, so one child can call it several times. The memo tests and the
 * helper tests call the memo slots and `HresultFromWin32` directly.
 */
#include "app/crash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <filesystem>

#include "app/exports_app.h"
#include "runtime/folders.h"
#include "scripthost/thread_set.h"
#include "unit/app/shell_test_env.h"
#include "unit/common/minidump_reader.h"

namespace fs = std::filesystem;

namespace {

// A stand-in for the message-box process that records its arguments.
std::string MakeBoxRecorder() {
  std::string script = ShellTestRoot() + "/box.sh";
  // The script appends each argument on its own line, so one box call adds lines such as
  // "--type=message-box" and several calls would pile up in box.txt.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << ShellTestRoot() << "/box.txt\n";
  // 0700 lets the owner run the script as the box program.
  chmod(script.c_str(), 0700);
  return script;
}

// Runs the filter as the fault handler would, for a write to address zero.
void RunFilter() {
  // The context and signal info are static, so the pointers stored in ctx refer to storage that
  // outlives this call; getcontext gives the filter real registers, which become the "stack: 0x"
  // value in the log.
  static ucontext_t uc;
  getcontext(&uc);
  static siginfo_t info;
  info.si_signo = SIGSEGV;
  info.si_code = SEGV_MAPERR;
  info.si_addr = nullptr;
  qm::platform::CrashContext ctx;
  ctx.signo = SIGSEGV;
  ctx.info = &info;
  ctx.ucontext = &uc;
  ctx.tid = static_cast<pid_t>(syscall(SYS_gettid));
  ctx.exit_code = -2;
  qm::app::CrashDumpFilter(ctx);
}

// Each case records its log counts before the death test, because every case in the process writes
// to the same qm_0.log.
class CrashFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellTestRoot();
    qm::app::PrepareCrashCapture();
    qm::app::SetCrashBoxProgram(MakeBoxRecorder());
    // Leftover box or dump files from an earlier case would make the existence checks below pass
    // or fail for the wrong reason.
    fs::remove(ShellTestRoot() + "/box.txt");
    fs::remove(ShellTestCache() + "0.dmp");
    // The log assertions look for this revision in the "version: 81719, stack: 0x" line.
    qm::runtime::GetLaunchState().revision = 81719;
    qm::runtime::GetLaunchState().crashed = false;
  }
};

}  // namespace

// The capture happens once per process: each case runs in a child of its own.
TEST_F(CrashFilterTest, ActsOnceInTheBrowserProcessOnly) {
  // The fast style forks without re-running the binary, so the child inherits the state set in
  // SetUp.
  GTEST_FLAG_SET(death_test_style, "fast");
  size_t crashed_lines = CountOf(ShellTestLog(), "crashed!");
  const std::string first_dump = ShellTestCache() + "first.dmp", first_box = ShellTestRoot() + "/first-box.txt";
  // Exit codes 2 and 3 mark which in-child check failed; only 0 satisfies the expectation.
  EXPECT_EXIT(
      {
        // An engine sub-process: nothing at all.
        qm::runtime::GetLaunchState().browser_process = false;
        RunFilter();
        if (fs::exists(ShellTestCache() + "0.dmp")) _exit(2);
        // The browser process: log lines, memos, the dump, the message.
        qm::runtime::GetLaunchState().browser_process = true;
        qm_set_memo(3, "abc");
        qm_set_memo(7, "second memo");
        RunFilter();
        if (!qm::runtime::GetLaunchState().crashed) _exit(3);
        fs::rename(ShellTestCache() + "0.dmp", first_dump);
        fs::rename(ShellTestRoot() + "/box.txt", first_box);
        // A second crash: nothing more, even if the plain flag were lost.
        qm::runtime::GetLaunchState().crashed = false;
        RunFilter();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string log = ShellTestLog();
  // Only one "crashed!" line is added although the filter ran three times: the sub-process call
  // logs nothing and the repeat call is refused.
  EXPECT_EQ(CountOf(log, "crashed!"), crashed_lines + 1);
  EXPECT_NE(log.find("version: 81719, stack: 0x"), std::string::npos);
  EXPECT_NE(log.find("memo: 3 abc"), std::string::npos);
  EXPECT_NE(log.find("memo: 7 second memo"), std::string::npos);
  // Empty memo slots are skipped, and the lines follow slot order, so slot 3 comes before slot 7.
  EXPECT_EQ(log.find("memo: 0"), std::string::npos);
  EXPECT_LT(log.find("memo: 3 abc"), log.find("memo: 7 second memo"));
  MinidumpReader md;
  ASSERT_TRUE(md.Load(first_dump)) << md.error();
  // Stream type 6 is the minidump exception stream.
  EXPECT_TRUE(md.Has(6));
  EXPECT_EQ(ReadText(first_box), "--type=message-box\n--title=错误\n--text=发生异常, 错误报告已生成\n--flags=0\n");
  // The first dump and box file were renamed away, so anything found under the original names
  // would come from the repeat call.
  EXPECT_FALSE(fs::exists(ShellTestCache() + "0.dmp"));
  EXPECT_FALSE(fs::exists(ShellTestRoot() + "/box.txt"));
  fs::remove(first_dump);
  fs::remove(first_box);
}

// While the script host is shutting down, the filter writes only the "crashed!" and version lines;
// memos, the dump and the box are all skipped.
TEST_F(CrashFilterTest, DuringShutdownOnlyTheFirstLines) {
  GTEST_FLAG_SET(death_test_style, "fast");
  size_t crashed_lines = CountOf(ShellTestLog(), "crashed!");
  size_t version_lines = CountOf(ShellTestLog(), "version: 81719, stack: 0x");
  EXPECT_EXIT(
      {
        qm::runtime::GetLaunchState().browser_process = true;
        qm_set_memo(5, "not logged");
        qm::scripthost::g_shutting_down.store(true);
        RunFilter();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string log = ShellTestLog();
  EXPECT_EQ(CountOf(log, "crashed!"), crashed_lines + 1);
  EXPECT_EQ(CountOf(log, "version: 81719, stack: 0x"), version_lines + 1);
  EXPECT_EQ(log.find("memo: 5 not logged"), std::string::npos);
  EXPECT_FALSE(fs::exists(ShellTestCache() + "0.dmp"));
  EXPECT_FALSE(fs::exists(ShellTestRoot() + "/box.txt"));
}

TEST_F(CrashFilterTest, DumpThatCannotBeCreatedIsReportedWithItsError) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // A folder at the dump path makes opening the file fail.
  fs::create_directories(ShellTestCache() + "0.dmp");
  EXPECT_EXIT(
      {
        qm::runtime::GetLaunchState().browser_process = true;
        RunFilter();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // -2147024875 is 0x80070015, the value that HresultFromWin32 gives for error 21 in the table
  // below.
  EXPECT_EQ(ReadText(ShellTestRoot() + "/box.txt"),
            "--type=message-box\n--title=错误\n--text=产生dump时, 错误码: -2147024875, 无法打开文件: " +
                ShellTestCache() + "0.dmp\n--flags=0\n");
  fs::remove_all(ShellTestCache() + "0.dmp");
}

// Valid slots take texts of up to 254 characters. A 300-character text keeps its first 254, and a
// 254-character text is kept whole. Indices -1 and 10 and a null text leave every slot unchanged.
TEST(MemoTest, SlotsTakeBoundedTextsAndIgnoreBadCalls) {
  qm_set_memo(0, "first");
  EXPECT_STREQ(qm::app::g_memo[0], "first");
  qm_set_memo(0, "");
  EXPECT_STREQ(qm::app::g_memo[0], "");
  std::string long_text(300, 'x');
  qm_set_memo(9, long_text.c_str());
  EXPECT_EQ(std::string(qm::app::g_memo[9]), std::string(254, 'x'));
  std::string exact(254, 'y');
  qm_set_memo(8, exact.c_str());
  EXPECT_EQ(std::string(qm::app::g_memo[8]), exact);
  char before[qm::app::kMemoSlots][qm::app::kMemoSize];
  std::memcpy(before, qm::app::g_memo, sizeof(before));
  qm_set_memo(-1, "no");
  qm_set_memo(10, "no");
  qm_set_memo(2, nullptr);
  EXPECT_EQ(std::memcmp(before, qm::app::g_memo, sizeof(before)), 0);
}

TEST(CrashHelpersTest, HresultAndDumpPath) {
  struct {
    int32_t in;
    uint32_t out;
  } cases[] = {{0, 0}, {-5, static_cast<uint32_t>(-5)}, {2, 0x80070002u}, {21, 0x80070015u}, {0x12345, 0x80072345u}};
  // Zero and negative codes pass through unchanged; a positive code becomes 0x80070000 plus its
  // low 16 bits, so 0x12345 gives 0x80072345.
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(qm::app::HresultFromWin32(c.in)), c.out) << c.in;
  // Setting up the test root first points the app folders at it before the cache folder is read.
  ShellTestRoot();
  // The dump path is the cache folder followed by the number and ".dmp", for example 12 gives
  // "12.dmp".
  EXPECT_EQ(qm::app::GetDumpPath(0), qm::runtime::GetAppFolders().CacheFolder() + "0.dmp");
  EXPECT_EQ(qm::app::GetDumpPath(12), qm::runtime::GetAppFolders().CacheFolder() + "12.dmp");
}
