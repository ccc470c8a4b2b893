/*
 * Tests starting child programs through Spawn and watching them afterwards. Each fixture test
 * copies the fake tool to bin/game.exe in a temporary folder and names a log through QM_FAKE_LOG,
 * which the child inherits; the tool appends one JSON record per start with its arguments, folder
 * and session, and Records reads them back. Children are collected with WaitChild, WaitChildFor or
 * the background reaper, and KillOnExit ends a long sleeper if a test stops before reaping it. A
 * child killed by a signal reads as that signal's number, as SIGPIPE and 9 show.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "natives/cmdline.h"
#include "natives/proc_table.h"
#include "natives/spawn.h"
#include "natives/system_errors.h"
#include "unit/natives/test_util.h"

using namespace qm::natives;
using qm::test::ReadFile;
using qm::test::ReadToEnd;
using qm::test::TempDir;
using qm::test::WaitFor;

namespace {

// The fake tool placed under a ".exe" name, as the scripts name programs.
std::string PlaceTool(const TempDir& dir, const std::string& name) {
  std::string path = dir / name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(QM_FAKE_TOOL, path, std::filesystem::copy_options::overwrite_existing);
  chmod(path.c_str(), 0755);
  return path;
}

// Splits the log on newlines and parses each piece; a last record without a newline is still read,
// because find gives npos and the substring runs to the end.
std::vector<nlohmann::json> Records(const std::string& log) {
  std::vector<nlohmann::json> out;
  std::string text = ReadFile(log);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// Ends a sleeping child when a test stops early (a no-op once it was reaped).
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() {
    // kill with signal 0 only checks that the process still exists, so a child that was already
    // reaped is left alone.
    if (kill(pid, 0) == 0) {
      kill(pid, SIGKILL);
      WaitChild(pid);
    }
  }
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_ / "calls.jsonl";
    // Set before any spawn so each child inherits it through the environment.
    setenv("QM_FAKE_LOG", log_.c_str(), 1);
    tool_ = PlaceTool(dir_, "bin/game.exe");
  }
  void TearDown() override { unsetenv("QM_FAKE_LOG"); }
  TempDir dir_;
  std::string log_;
  std::string tool_;
};

TEST_F(ProcessTest, ChildGetsTheSplitArgumentsAndFolderAndExitCode) {
  std::string cwd = dir_ / "work dir";
  std::filesystem::create_directories(cwd);
  SpawnRequest req;
  req.program = tool_;
  // The split gives the quoted path whole, a b as one argument, c\"d as c"d and "" as an empty
  // argument.
  req.argv = SplitCommandLine("\"" + tool_ + R"(" -x "a b" c\"d "" --fake-exit=7)");
  req.cwd = cwd;
  pid_t pid = -1;
  ASSERT_EQ(Spawn(req, &pid), 0);
  EXPECT_EQ(WaitChild(pid), 7);
  auto rec = Records(log_);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["argv"], nlohmann::json({tool_, "-x", "a b", "c\"d", "", "--fake-exit=7"}));
  EXPECT_EQ(rec[0]["cwd"], cwd);
}

TEST_F(ProcessTest, FailedStartsGiveTheirErrors) {
  pid_t pid = -1;
  SpawnRequest missing;
  missing.program = dir_ / "nothing.exe";
  int err = Spawn(missing, &pid);
  // Spawn returns an errno value, which is translated here to the code the scripts expect.
  EXPECT_EQ(WindowsErrorFromErrno(err), kErrorFileNotFound);

  std::string plain = dir_ / "plain.exe";
  qm::test::WriteFile(plain, "not a program");
  chmod(plain.c_str(), 0644);
  SpawnRequest not_exec;
  not_exec.program = plain;
  err = Spawn(not_exec, &pid);
  // The exact error is checked only when not running as root; in every case the start must still
  // fail.
  if (geteuid() != 0) {
    EXPECT_EQ(WindowsErrorFromErrno(err), kErrorAccessDenied);
  }
  EXPECT_NE(err, 0);

  SpawnRequest bad_dir;
  bad_dir.program = tool_;
  bad_dir.cwd = dir_ / "no such folder";
  EXPECT_NE(Spawn(bad_dir, &pid), 0);
  // No log file means no child got as far as running the tool.
  EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(ProcessTest, OnlyStandardDescriptorsReachTheChild) {
  int leaky = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  SpawnRequest req;
  req.program = tool_;
  req.argv = {tool_, "--fake-fds"};
  // The pipe's write end is close-on-exec, yet as the child's standard output it must still appear
  // as descriptor 1.
  req.stdout_fd = fds[1];
  pid_t pid = -1;
  ASSERT_EQ(Spawn(req, &pid), 0);
  // Closing the parent's copy of the write end lets ReadToEnd reach end of file once the child
  // exits.
  close(fds[1]);
  std::string out = ReadToEnd(fds[0]);
  close(leaky);
  EXPECT_EQ(WaitChild(pid), 0);
  // The tool lists its open descriptors: only 0, 1 and 2, so leaky did not reach it.
  EXPECT_EQ(out, "0\n1\n2\n");
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignals) {
  // The launcher ignores SIGPIPE; its children must not.
  struct sigaction old {
  }, ign{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // With the read end closed, the tool's flood of output raises SIGPIPE, which kills it only if
  // the default action is back in place.
  close(fds[0]);
  SpawnRequest req;
  req.program = tool_;
  req.argv = {tool_, "--fake-flood"};
  req.stdout_fd = fds[1];
  pid_t pid = -1;
  ASSERT_EQ(Spawn(req, &pid), 0);
  close(fds[1]);
  EXPECT_EQ(WaitChild(pid), SIGPIPE);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(ProcessTest, FoundByPathKilledAndReadsAsNine) {
  SpawnRequest req;
  req.program = tool_;
  req.argv = {tool_, "--fake-sleep=60000"};
  req.new_session = true;
  pid_t pid = -1;
  ASSERT_EQ(Spawn(req, &pid), 0);
  KillOnExit guard{pid};
  // Polled until a process shows up under the tool's path.
  ASSERT_TRUE(WaitFor([&] { return !FindProcessesByPath(tool_, true).empty(); }));
  EXPECT_EQ(FindProcessesByPath(tool_, true), std::vector<pid_t>{pid});
  // Relative names are taken from the current folder; case is ignored.
  std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  EXPECT_EQ(FindProcessesByPath("./bin/../bin/GAME.exe", true), std::vector<pid_t>{pid});
  std::filesystem::current_path(old_cwd);
  EXPECT_TRUE(FindProcessesByPath(dir_ / "bin/other.exe", false).empty());

  ASSERT_TRUE(WaitFor([&] { return ReadFile(log_).find('\n') != std::string::npos; }));
  auto rec = Records(log_);
  ASSERT_EQ(rec.size(), 1u);
  // With new_session set the child leads its own session, so its session id equals its pid.
  EXPECT_EQ(rec[0]["sid"], pid);  // its own session
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(WaitChild(pid), 9);
  EXPECT_TRUE(FindProcessesByPath(tool_, false).empty());
}

TEST_F(ProcessTest, ReaperLeavesNoZombie) {
  SpawnRequest req;
  req.program = tool_;
  req.argv = {tool_, "--fake-exit=3"};
  pid_t pid = -1;
  ASSERT_EQ(Spawn(req, &pid), 0);
  ReapLater(pid);
  // The background reaper collects the child; once none are pending, no /proc entry, not even a
  // zombie, remains.
  EXPECT_TRUE(WaitFor([&] { return PendingReaps() == 0; }));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST_F(ProcessTest, WaitWithBoundLeavesARunningChild) {
  SpawnRequest req;
  req.program = tool_;
  req.argv = {tool_, "--fake-sleep=60000"};
  pid_t pid = -1;
  ASSERT_EQ(Spawn(req, &pid), 0);
  KillOnExit guard{pid};
  int code = -5;
  // A bound that runs out returns false and leaves code as it was.
  EXPECT_FALSE(WaitChildFor(pid, 20, &code));
  EXPECT_EQ(code, -5);
  kill(pid, SIGKILL);
  EXPECT_TRUE(WaitChildFor(pid, 10000, &code));
  EXPECT_EQ(code, 9);
}

TEST(ProcessMemory, OwnCountersAreRead) {
  uint64_t ws = 0, priv = 0;
  ASSERT_TRUE(ReadOwnMemory(&ws, &priv));
  EXPECT_GT(ws, 0u);
  EXPECT_GT(priv, 0u);
}

}  // namespace
