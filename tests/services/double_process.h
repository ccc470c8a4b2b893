// Starting and ending the test doubles that run as child processes (the
// services double, the fake DNS servers). Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace qm::test {

// Starts args[0] (searched on PATH unless it holds a slash) with `args`, its
// standard output on a pipe, and hands each line it writes to `line` until
// that answers true (the double is ready), the output ends or a minute
// passes. Answers the child's pid (-1 when it did not start) and sets *ready.
inline pid_t StartDoubleProcess(std::vector<std::string> args, const std::function<bool(const std::string&)>& line,
                                bool* ready) {
  *ready = false;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid > 0 && !*ready && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = text.find('\n')) != std::string::npos) {
      std::string one = text.substr(0, nl);
      text.erase(0, nl + 1);
      if (line(one)) *ready = true;
    }
  }
  close(out[0]);
  return pid;
}

// Ends the child with SIGTERM and reaps it; its exit status, or -1 when
// none runs. Sets *pid to -1.
inline int StopDoubleProcess(pid_t* pid) {
  if (*pid <= 0) return -1;
  kill(*pid, SIGTERM);
  int status = 0;
  waitpid(*pid, &status, 0);
  *pid = -1;
  return status;
}

}  // namespace qm::test
