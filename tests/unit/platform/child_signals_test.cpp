#include "platform/child_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" char** environ;  // the C library's

namespace {

// What a started child reports of itself: its blocked and ignored signals
// (the masks of /proc/self/status) and whether it leads its own group.
struct ChildState {
  uint64_t blocked = ~0ull, ignored = ~0ull;
  bool own_group = false;
  bool ok = false;
};

uint64_t Mask(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  return at == std::string::npos ? ~0ull : std::strtoull(text.c_str() + at + key.size(), nullptr, 16);
}

bool Has(uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1; }

ChildState Start(posix_spawnattr_t* attr) {
  ChildState out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // cat itself reports: a shell would clear its mask on start.
  char cat[] = "cat", status_file[] = "/proc/self/status", stat_file[] = "/proc/self/stat";
  char* argv[] = {cat, status_file, stat_file, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/cat", &fa, attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t got; rc == 0 && (got = read(fds[0], buf, sizeof buf)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = -1;
  if (rc == 0) waitpid(pid, &status, 0);
  out.blocked = Mask(text, "SigBlk:");
  out.ignored = Mask(text, "SigIgn:");
  // The last line is the stat: "pid (cat) state ppid pgrp ...".
  size_t line = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
  long own = -1, group = -2;
  char state = 0, name[64] = {};
  long parent = 0;
  if (line != std::string::npos &&
      std::sscanf(text.c_str() + line + 1, "%ld %63s %c %ld %ld", &own, name, &state, &parent, &group) == 5)
    out.own_group = own == group;
  out.ok = rc == 0 && WIFEXITED(status) && out.blocked != ~0ull && out.ignored != ~0ull;
  return out;
}

// The parent blocks SIGUSR1 and ignores SIGUSR2 and SIGPIPE, as the
// launcher's threads do; a child started with the attributes has nothing
// blocked, and exactly the signals asked for are back at their defaults.
TEST(ChildSignals, AChildStartsUnblockedWithTheAskedDispositionsReset) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_usr2{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old_usr2);
  sigaction(SIGPIPE, &ignore, &old_pipe);

  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  struct Case {
    const char* what;
    short more_flags;
    const sigset_t* to_default;
    bool usr2_ignored, own_group;
  };
  const Case cases[] = {
      {"every signal at its default", 0, nullptr, false, false},
      {"only SIGPIPE at its default, own process group", POSIX_SPAWN_SETPGROUP, &pipe_only, true, true},
  };
  // Without the attributes the child keeps what the parent set.
  {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    ChildState plain = Start(&attr);
    posix_spawnattr_destroy(&attr);
    ASSERT_TRUE(plain.ok);
    EXPECT_TRUE(Has(plain.blocked, SIGUSR1));
    EXPECT_TRUE(Has(plain.ignored, SIGUSR2));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    ASSERT_EQ(qm::platform::SetChildSignals(&attr, c.more_flags, c.to_default), 0);
    ChildState child = Start(&attr);
    posix_spawnattr_destroy(&attr);
    ASSERT_TRUE(child.ok);
    EXPECT_EQ(child.blocked, 0u);
    EXPECT_FALSE(Has(child.ignored, SIGPIPE));
    EXPECT_EQ(Has(child.ignored, SIGUSR2), c.usr2_ignored);
    EXPECT_EQ(child.own_group, c.own_group);
  }

  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace
