// The roots the launcher tests make (LauncherRoot) lie under the temporary
// folder, TMPDIR when set, and go when their owner goes, with every process
// of theirs: a launcher started again by the launcher, the engine's helpers
// and the programs they started included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// A test program killed from outside (as CTest ends one at its timeout)
// leaves its root, and a process of the root that outlives it; the next root
// made under the same temporary folder removes both. The root of a test
// program still running stays.
TEST(TestRoots, ThoseOfKilledTestsGoAtTheNextStartThoseOfLiveOnesStay) {
  std::string tmp = (fs::temp_directory_path() / "qm-stale-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmp.data()), nullptr);
  const char* before = std::getenv("TMPDIR");
  std::string saved = before ? before : "";
  setenv("TMPDIR", tmp.c_str(), 1);

  // A test program: makes its root, starts a process of it that outlives
  // the program, says where, and runs until it is ended.
  struct Owner {
    pid_t pid = -1;
    std::string root;
    pid_t writer = 0;
  };
  auto start = [&]() {
    Owner o;
    // Close-on-exec: the processes the program starts must not hold the
    // pipe open after it.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return o;
    fflush(nullptr);
    o.pid = fork();
    if (o.pid == 0) {
      close(fds[0]);
      auto* root = new LauncherRoot();  // never destroyed: the program is killed
      std::string dir = root->root();
      RunShell(dir,
               "cd \"$HOME\" && (sh -c 'echo $$ >\"$HOME/writer.pid\"; "
               "while :; do mkdir -p \"$HOME/again\"; sleep 0.05; done' &)");
      LauncherRoot::WaitFor([&] { return fs::exists(dir + "/home/again"); }, 30s);
      std::string line = dir + "\n";
      (void)!write(fds[1], line.data(), line.size());
      close(fds[1]);
      for (;;) pause();
    }
    close(fds[1]);
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) o.root.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    while (!o.root.empty() && o.root.back() == '\n') o.root.pop_back();
    o.writer = std::atoi(LauncherRoot::Read(o.root + "/home/writer.pid").c_str());
    return o;
  };
  Owner killed = start(), live = start();
  ASSERT_GT(killed.pid, 0);
  ASSERT_GT(live.pid, 0);
  ASSERT_TRUE(fs::is_directory(killed.root)) << killed.root;
  ASSERT_TRUE(fs::is_directory(live.root)) << live.root;
  ASSERT_GT(killed.writer, 0);
  ASSERT_GT(live.writer, 0);
  kill(killed.pid, SIGKILL);
  waitpid(killed.pid, nullptr, 0);
  EXPECT_TRUE(fs::is_directory(killed.root)) << "nothing removes a killed program's root itself";

  {
    LauncherRoot next;  // the next test's start
    EXPECT_FALSE(fs::exists(killed.root)) << killed.root;
    EXPECT_TRUE(LauncherRoot::WaitFor([&] { return Ended(killed.writer); }, 10s)) << "the killed root's process runs";
    EXPECT_TRUE(fs::is_directory(live.root + "/home/again")) << live.root;
    EXPECT_FALSE(Ended(live.writer)) << "a live root's process was ended";
    EXPECT_FALSE(Ended(live.pid));
  }
  // Once its program ends from outside too, the live one goes at the next sweep.
  kill(live.pid, SIGKILL);
  waitpid(live.pid, nullptr, 0);
  EXPECT_EQ(LauncherRoot::SweepStale(tmp), std::vector<std::string>{live.root});
  EXPECT_TRUE(LauncherRoot::WaitFor([&] { return Ended(live.writer); }, 10s));

  for (pid_t w : {killed.writer, live.writer})
    if (w > 0 && !Ended(w)) kill(w, SIGKILL);  // never left behind by this test
  if (before)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(tmp, ec)) << tmp;
  fs::remove_all(tmp, ec);
}
