// An X server of a test process's own (Debian's Xvfb, no window manager, no
// compositing manager), for GUI tests that need a real display: started once
// per process, ended at exit. Where Xvfb is missing the caller runs
// offscreen.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace qm::testing {

inline pid_t& XvfbPid() {
  static pid_t pid = -1;
  return pid;
}

inline void StopOwnXvfb() {
  pid_t& pid = XvfbPid();
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

// Starts the server and points DISPLAY and QT_QPA_PLATFORM (xcb) at it;
// returns its display name, or "" when there is no Xvfb or it did not come
// up within twenty seconds.
inline std::string StartOwnXvfb() {
  if (XvfbPid() > 0) return std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  int fds[2];
  if (::pipe(fds) != 0) return "";
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-br"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return "";
  }
  XvfbPid() = pid;
  std::atexit(StopOwnXvfb);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 200) > 0) {
      char buf[16];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    StopOwnXvfb();
    return "";
  }
  std::string display(1, ':');
  display.append(number, 0, number.find('\n'));
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  return display;
}

}  // namespace qm::testing
