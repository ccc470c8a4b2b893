// The launcher started for real (offscreen) as a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "unit/common/launcher_process.h"
#include "unit/common/minidump_reader.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Positions of the parts in text, each after the one before; -1 when one is
// missing or out of order.
bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& p : parts) {
    size_t found = text.find(p, at);
    if (found == std::string::npos) return false;
    at = found + p.size();
  }
  return true;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(LauncherRoot::LauncherPath())) GTEST_SKIP() << "no launcher built";
    ASSERT_TRUE(root_.ok());
  }
  LauncherRoot root_;
};

TEST_F(LauncherTest, StartsLogsInOrderAndQuitsCleanly) {
  pid_t pid = root_.Start({"--test-mode", "--shadow-win-size=abc"});
  ASSERT_GT(pid, 0);
  // The command line is logged once the engine runs.
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return Contains(root_.Log(), "--no-proxy-server"); }, 60s)) << root_.Log();
  std::string log = root_.Log();
  EXPECT_TRUE(InOrder(log, {"client key=", "mac=", "main revision is 81719",
                            "Quillmarsh.exe --test-mode --shadow-win-size=abc --disable-gpu --no-proxy-server"}))
      << log;
  EXPECT_TRUE(Contains(LauncherRoot::Read(root_.root() + "/setting.ini"), "status=start"));
  EXPECT_TRUE(fs::is_directory(root_.cache() + "cef"));
  EXPECT_TRUE(fs::exists(root_.cache() + "gather"));
  // Test mode opens the remote debugging port, on the loopback address only.
  EXPECT_TRUE(
      LauncherRoot::WaitFor([&] { return Contains(root_.Err(), "DevTools listening on ws://127.0.0.1:"); }, 30s))
      << root_.Err();

  // The root has no ui folder: every worker ran the packed init.lua, with
  // neither the box of a missing script nor a logged error of it.
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return Contains(root_.Log(), "hot patch enabled"); }, 60s)) << root_.Log();
  EXPECT_FALSE(fs::exists(root_.root() + "/ui"));
  EXPECT_FALSE(Contains(root_.Err(), "初始化lua失败")) << root_.Err();
  EXPECT_FALSE(Contains(root_.Log(), "init.lua")) << root_.Log();

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = root_.WaitExit(pid, 60s);
  ASSERT_NE(status, -1) << "did not quit";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Contains(root_.Log(), "quit by signal 15"));
  EXPECT_FALSE(Contains(root_.Log(), "crashed!"));
  // SIGTERM ends the session: the normal quit marks the settings.
  EXPECT_TRUE(Contains(LauncherRoot::Read(root_.root() + "/setting.ini"), "status=quit"))
      << LauncherRoot::Read(root_.root() + "/setting.ini");
  // The mutex went with the process.
  EXPECT_FALSE(LauncherRoot::FileLocked(root_.runtime_folder() + "QuillmarshMutex.lock"));
}

// A loose init.lua that is empty is the start-up script as found: each
// worker runs it (nothing) and no stop box shows; the box is for a script
// found nowhere.
TEST_F(LauncherTest, EmptyLooseInitScriptRunsWithoutTheStopBox) {
  fs::create_directories(root_.root() + "/ui/lua");
  std::ofstream(root_.root() + "/ui/lua/init.lua", std::ios::binary).close();
  pid_t pid = root_.Start({"--test-mode"});
  ASSERT_GT(pid, 0);
  auto empties = [&] {
    std::string log = root_.Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("empty file: ", at)) != std::string::npos; ++at)
      n += log.compare(log.find('\n', at) - 8, 8, "init.lua") == 0;
    return n;
  };
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return empties() >= 6; }, 60s)) << root_.Log();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_NE(root_.WaitExit(pid, 60s), -1) << "did not quit";
  EXPECT_FALSE(Contains(root_.Err(), "初始化lua失败")) << root_.Err();
  EXPECT_FALSE(Contains(root_.Log(),
                        "\xb3\xf5\xca\xbc\xbb\xaf"
                        "lua"));  // the same text in GBK
}

TEST_F(LauncherTest, SecondLaunchWhileTheMutexExistsReturnsOneAtOnce) {
  pid_t first = root_.Start({}, "first");
  ASSERT_GT(first, 0);
  std::string lock = root_.runtime_folder() + "QuillmarshMutex.lock";
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return LauncherRoot::FileLocked(lock); }, 30s));

  pid_t second = root_.Start({}, "second");
  ASSERT_GT(second, 0);
  int status = root_.WaitExit(second, 20s);
  ASSERT_NE(status, -1) << "the second launcher kept running";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(root_.Err("second"), "");

  // The first one runs on (without test mode: no remote debugging), and lets
  // the mutex go 3000 ms after start-up.
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return Contains(root_.Log(), "--no-proxy-server"); }, 60s));
  EXPECT_TRUE(LauncherRoot::WaitFor([&] { return !LauncherRoot::FileLocked(lock); }, 30s));
  EXPECT_FALSE(Contains(root_.Err("first"), "DevTools listening"));
  size_t starts = 0;
  for (size_t at = 0; (at = root_.Log().find("main revision is", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 1u) << "the second launcher logged";
  // An interrupt from the terminal ends the loop at once, without the
  // normal quit.
  kill(first, SIGINT);
  status = root_.WaitExit(first, 60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Contains(root_.Log(), "quit by signal 2"));
  EXPECT_TRUE(Contains(LauncherRoot::Read(root_.root() + "/setting.ini"), "status=start"));
}

// The remote debugging port has no authentication: an in-house installation
// ("IsInInner" = 1 in a real setting.ini) must not open it; only the switch
// "test-mode" does.
TEST_F(LauncherTest, RemoteDebuggingPortOpensWithTheTestModeSwitchOnly) {
  std::ofstream(root_.root() + "/setting.ini") << "[Global]\nIsInInner=1\n";
  pid_t inner = root_.Start({}, "inner");
  ASSERT_GT(inner, 0);
  // Once the browser and its workers are up the port would long be open.
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return Contains(root_.Log(), "hot patch enabled"); }, 60s)) << root_.Log();
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return Contains(root_.Log(), "--no-proxy-server"); }, 60s)) << root_.Log();
  EXPECT_FALSE(LauncherRoot::LoopbackPortOpen(root_.debug_port()));
  EXPECT_FALSE(Contains(root_.Err("inner"), "DevTools listening")) << root_.Err("inner");
  EXPECT_TRUE(Contains(LauncherRoot::Read(root_.root() + "/setting.ini"), "IsInInner=1"));
  kill(inner, SIGTERM);
  ASSERT_NE(root_.WaitExit(inner, 60s), -1) << "did not quit";

  EXPECT_FALSE(Contains(root_.Err("inner"), "WARNING: test mode"));

  pid_t test_mode = root_.Start({"--test-mode"}, "test-mode");
  ASSERT_GT(test_mode, 0);
  EXPECT_TRUE(LauncherRoot::WaitFor([&] { return LauncherRoot::LoopbackPortOpen(root_.debug_port()); }, 60s))
      << root_.Err("test-mode");
  // Test mode says so loudly, on standard error and in the log.
  const std::string warning =
      "WARNING: test mode (--test-mode) is for automated tests only. The debugging port 127.0.0.1:" +
      std::to_string(root_.debug_port()) + " is open without authentication";
  EXPECT_TRUE(Contains(root_.Err("test-mode"), warning)) << root_.Err("test-mode");
  EXPECT_TRUE(Contains(root_.Log(), warning));
}

// The runtime folder holds the mutex and the channel endpoints: a folder that
// others can enter or that is not the user's stops the start-up loudly (log
// line, box, non-zero exit); without XDG_RUNTIME_DIR the launcher uses a
// private folder in the user's cache and starts.
TEST_F(LauncherTest, RuntimeFolderMustBePrivate) {
  const std::string open_run = root_.root() + "/open-run";
  ASSERT_TRUE(fs::create_directories(open_run));
  ASSERT_EQ(chmod(open_run.c_str(), 0777), 0);
  root_.SetEnv("XDG_RUNTIME_DIR", open_run);
  pid_t refused = root_.Start({}, "refused");
  ASSERT_GT(refused, 0);
  int status = root_.WaitExit(refused, 30s);
  ASSERT_NE(status, -1) << "kept running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_TRUE(Contains(root_.Log(), "runtime folder refused: XDG_RUNTIME_DIR " + open_run + ": mode 0777, not 0700"))
      << root_.Log();
  EXPECT_TRUE(Contains(root_.Err("refused"),
                       "message box: 错误: 运行时目录无法使用, 启动失败: XDG_RUNTIME_DIR " + open_run + ": mode 0777"))
      << root_.Err("refused");
  EXPECT_FALSE(fs::exists(open_run + "/quillmarsh"));

  root_.SetEnv("XDG_RUNTIME_DIR", std::nullopt);
  pid_t fallback = root_.Start({}, "fallback");
  ASSERT_GT(fallback, 0);
  const std::string folder = root_.root() + "/cache/quillmarsh-runtime/";
  EXPECT_TRUE(LauncherRoot::WaitFor([&] { return LauncherRoot::FileLocked(folder + "QuillmarshMutex.lock"); }, 30s));
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return Contains(root_.Log(), "--no-proxy-server"); }, 60s)) << root_.Log();
  EXPECT_TRUE(Contains(root_.Log(), "no XDG_RUNTIME_DIR, runtime folder " + folder)) << root_.Log();
  EXPECT_TRUE(fs::exists(folder + "channel"));
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  kill(fallback, SIGTERM);
  status = root_.WaitExit(fallback, 60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(LauncherTest, EngineSubprocessCommandLineTakesNothing) {
  pid_t pid = root_.Start({"--type=renderer", "--lang=en"});
  ASSERT_GT(pid, 0);
  int status = root_.WaitExit(pid, 20s);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(root_.cache())) << "a sub-process opened the log";
  EXPECT_FALSE(fs::exists(root_.runtime_folder() + "QuillmarshMutex.lock")) << "a sub-process took the mutex";
}

struct CrashCase {
  const char* where;
  int exit_code;
};
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.where; }

class LauncherCrashTest : public LauncherTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(LauncherCrashTest, CrashLogsDumpsAndEndsWithTheThreadsCode) {
  pid_t pid = root_.Start({"--test-mode", std::string("--qm-test-crash=") + GetParam().where, "--qm-test-memo=3:abc"});
  ASSERT_GT(pid, 0);
  int status = root_.WaitExit(pid, 90s);
  ASSERT_NE(status, -1) << "did not end";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), GetParam().exit_code & 0xFF);

  std::string log = root_.Log();
  EXPECT_TRUE(InOrder(log, {"--no-proxy-server", "crashed!", "version: 81719, stack: 0x", "memo: 3 abc"})) << log;
  EXPECT_FALSE(Contains(log, "memo: 0")) << "an empty slot was logged";
  // Without the script host the gather line goes straight to the file; with
  // it, to the gather worker, which the ending process may not leave time.
  if (!Contains(log, "ThreadSet::Dump()")) {
    EXPECT_TRUE(Contains(LauncherRoot::Read(root_.cache() + "gather"), "crash=1"));
  }
  EXPECT_TRUE(Contains(LauncherRoot::Read(root_.root() + "/setting.ini"), "status=start"));
  EXPECT_TRUE(Contains(root_.Err(), "message box: 错误: 发生异常, 错误报告已生成")) << root_.Err();

  MinidumpReader md;
  ASSERT_TRUE(md.Load(root_.cache() + "0.dmp")) << md.error();
  EXPECT_EQ(md.flags(), 0x24u);
  ASSERT_TRUE(md.Has(6));
  auto [exc, size] = md.Stream(6);
  EXPECT_EQ(md.U32(exc + 8), 11u);  // SIGSEGV
  EXPECT_EQ(md.U64(exc + 24), 0u);  // writing to address zero
  auto threads = md.Threads();
  ASSERT_GE(threads.size(), 2u);
  EXPECT_EQ(threads[0].tid, md.U32(exc));
  EXPECT_GT(threads[0].stack_size, 0u);
  bool launcher_module = false;
  for (const MdModule& m : md.Modules()) launcher_module = launcher_module || m.name == root_.exe();
  EXPECT_TRUE(launcher_module);
  // The main thread's id is the process id; a worker's is not.
  EXPECT_EQ(md.U32(exc) == static_cast<uint32_t>(pid), GetParam().exit_code == -2);
}

INSTANTIATE_TEST_SUITE_P(Threads, LauncherCrashTest, ::testing::Values(CrashCase{"main", -2}, CrashCase{"worker", -1}),
                         [](const auto& info) { return std::string(info.param.where); });

TEST_F(LauncherTest, DumpThatCannotBeCreatedGivesTheFirstMessage) {
  fs::create_directories(root_.cache() + "0.dmp");  // a folder where the dump goes
  pid_t pid = root_.Start({"--test-mode", "--qm-test-crash=main"});
  ASSERT_GT(pid, 0);
  int status = root_.WaitExit(pid, 90s);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 254) << status;
  // EISDIR (21) as an HRESULT: 0x80070015.
  EXPECT_TRUE(Contains(root_.Err(),
                       "message box: 错误: 产生dump时, 错误码: -2147024875, 无法打开文件: " + root_.cache() + "0.dmp"))
      << root_.Err();
  EXPECT_TRUE(Contains(root_.Log(), "crashed!"));
}

}  // namespace
