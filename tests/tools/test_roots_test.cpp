// The roots the launcher tests make (LauncherRoot) lie under the temporary
// folder, TMPDIR when set, and go when their owner goes, with every process
// of theirs: a launcher started again by the launcher, the engine's helpers
// and the programs they started included.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "lua/common/suite_run.h"
#include "unit/common/launcher_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ended (or only a zombie left of it).
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = LauncherRoot::Read("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Runs `script` under sh with the root's home as HOME; answers sh's status.
int RunShell(const std::string& root, const std::string& script) {
  std::string home = "HOME=" + root + "/home", path = "PATH=/usr/bin:/bin";
  char* envp[] = {home.data(), path.data(), nullptr};
  std::string sh = "/bin/sh", c = "-c", text = script;
  char* argv[] = {sh.data(), c.data(), text.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, envp) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(TestRoots, LieUnderTmpdir) {
  std::string tmpl = (fs::temp_directory_path() / "qm-tmpdir-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const char* before = std::getenv("TMPDIR");
  std::string saved = before ? before : "";
  setenv("TMPDIR", tmpl.c_str(), 1);
  std::string made;
  {
    LauncherRoot root;
    made = root.root();
    EXPECT_EQ(made.rfind(tmpl + "/qm-launcher-", 0), 0u) << made;
    EXPECT_TRUE(fs::is_directory(made + "/home"));
  }
  if (before)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_FALSE(fs::exists(made));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(tmpl, ec)) << tmpl;
  fs::remove_all(tmpl, ec);
}

// A process of the root that its owner did not start and that outlives
// the launcher (as a launcher started again by the launcher does), writing
// into the root until it is ended: the root goes all the same, and so does
// the process.
TEST(TestRoots, GoWithAProcessThatOutlivesTheirLauncher) {
  auto root = std::make_unique<LauncherRoot>();
  const std::string dir = root->root();
  ASSERT_FALSE(dir.empty());
  // Detached: its shell ends at once, the loop is no child of this test.
  ASSERT_EQ(RunShell(dir,
                     "cd \"$HOME\" && (sh -c 'echo $$ >\"$HOME/writer.pid\"; "
                     "while :; do mkdir -p \"$HOME/again\"; sleep 0.05; done' &)"),
            0);
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return fs::exists(dir + "/home/again"); }, 30s));
  pid_t writer = std::atoi(LauncherRoot::Read(dir + "/home/writer.pid").c_str());
  ASSERT_GT(writer, 0);

  root.reset();
  bool ended = LauncherRoot::WaitFor([&] { return Ended(writer); }, 10s);
  if (!ended) kill(writer, SIGKILL);  // never left behind by this test
  EXPECT_TRUE(ended) << "the root's process still runs";
  EXPECT_FALSE(fs::exists(dir)) << dir;
}

// The run a Lua suite program makes once and keeps (RunOnce): its root goes
// when the program ends.
struct KeptRun : qm::test::SuiteRun {};
qm::test::SuitePlan KeptPlan(KeptRun&) {
  qm::test::SuitePlan plan;
  plan.folder = "diff";
  plan.prepare = [](const fs::path&) { return std::string("the launcher is not started here"); };
  return plan;
}

TEST(TestRoots, GoWhenTheSuiteProgramEnds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string made = qm::test::RunOnce(KeptPlan)->root.root();
    (void)!write(fds[1], made.data(), made.size());
    close(fds[1]);
    exit(0);  // as the test program ends: its statics go
  }
  close(fds[1]);
  std::string made;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) made.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(fs::exists(made)) << made;
}

}  // namespace
