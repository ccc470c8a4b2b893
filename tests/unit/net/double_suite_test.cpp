// The suites that share one services double, when the double does not come
// up (here its script does not parse, as in a tree caught in the middle of a
// merge): each test fails with the reason and the test program ends as a
// failure of its own, never by a signal. The program is run again as a
// child for that, with the double's source folder pointing at the broken
// script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "unit/common/temp_folder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Outcome {
  bool ended = false;   // within the bound
  bool exited = false;  // by exit, not by a signal
  int code = -1;        // the exit status, or the signal
  std::string output;   // standard output and error together
};

// This test program run again with `args` and QM_SOURCE_DIR set to
// `source`. A child still running after `bound` is killed.
Outcome RunSelf(const std::vector<std::string>& args, const std::string& source, std::chrono::seconds bound) {
  Outcome out;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("QM_SOURCE_DIR=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("QM_SOURCE_DIR=" + source);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> all = {self};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (pid <= 0) {
    close(pipe_fds[0]);
    return out;
  }
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  auto drain = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.output.append(buf, static_cast<size_t>(n));
  };
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    poll(&p, 1, 100);
    drain();
    if (waitpid(pid, &status, WNOHANG) == pid) {
      out.ended = true;
      break;
    }
  }
  if (!out.ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  drain();
  close(pipe_fds[0]);
  out.exited = WIFEXITED(status);
  out.code = out.exited ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
  return out;
}

TEST(ServicesDoubleSuiteTest, ADoubleThatDoesNotStartFailsEachTestWithoutACrash) {
  // A source tree whose double script holds a merge's conflict lines.
  std::string tmpl = qm::test::TempPath("qm_net_nodouble_XXXXXX");
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path source = tmpl;
  fs::create_directories(source / "tests/services");
  std::ofstream(source / "tests/services/services_double.py") << "def main():\n"
                                                                 "<<<<<<< HEAD\n"
                                                                 "    pass\n"
                                                                 "=======\n"
                                                                 "    return 0\n"
                                                                 ">>>>>>> other\n";
  // One test of each suite whose tests talk to the shared double.
  for (const char* test : {"NetTest.FailuresLogTheLineOfTheirKind", "PostTest.FormPostFailuresAreMinusOne"}) {
    SCOPED_TRACE(test);
    Outcome o = RunSelf({std::string("--gtest_filter=") + test}, source.string(), std::chrono::seconds(120));
    ASSERT_TRUE(o.ended) << o.output;
    EXPECT_TRUE(o.exited) << "ended by signal " << o.code << "\n" << o.output;
    EXPECT_EQ(o.code, 1) << o.output;
    EXPECT_NE(o.output.find("the services double did not start"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find(std::string("[  FAILED  ] ") + test), std::string::npos) << o.output;
  }
  std::error_code ec;
  fs::remove_all(source, ec);
}

}  // namespace
