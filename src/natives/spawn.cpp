/*
 * Starts child programs with posix_spawn and tracks them until they end. Spawn turns a
 * SpawnRequest into file actions, spawn attributes, and argument and environment arrays, then runs
 * the program directly or through PATH. WaitChild and WaitChildFor collect a child's status.
 * ReapLater hands a child to a detached thread that waits for it, and g_pending_reaps counts the
 * children still outstanding. The document opener name is separate state behind its own mutex.
 */
#include "natives/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "channel/channel.h"
#include "platform/child_signals.h"

extern "C" char** environ;  // the C library's

namespace qm::natives {
namespace {

// Raised before a reaper thread is created and lowered once its waitpid returns, so PendingReaps
// also covers a thread that has not run yet.
std::atomic<int> g_pending_reaps{0};

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The bare signal number cannot be told apart from a normal exit with that same status.
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

}  // namespace

int Spawn(const SpawnRequest& req, pid_t* pid) {
  if (req.program.empty()) return ENOENT;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return ENOMEM;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return ENOMEM;
  }
  int rc = 0;
  // Keeps only the first failing step's error; later steps still run but cannot overwrite it, and
  // the spawn is skipped when any step failed.
  auto check = [&rc](int r) {
    if (rc == 0 && r != 0) rc = r;
  };
  // File actions run in the child in the order added, so the dup2 calls onto 0..2 happen before
  // descriptors from 3 up are closed; a source descriptor above 2 is therefore copied before it
  // goes.
  if (req.stdin_fd >= 0) {
    check(posix_spawn_file_actions_adddup2(&fa, req.stdin_fd, 0));
  } else {
    check(posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0));
  }
  if (req.stdout_fd >= 0) check(posix_spawn_file_actions_adddup2(&fa, req.stdout_fd, 1));
  if (req.stderr_fd >= 0) check(posix_spawn_file_actions_adddup2(&fa, req.stderr_fd, 2));
  // Whatever other part of the launcher forgot O_CLOEXEC on stays with us.
  check(posix_spawn_file_actions_addclosefrom_np(&fa, 3));
  if (!req.cwd.empty()) check(posix_spawn_file_actions_addchdir_np(&fa, req.cwd.c_str()));

  check(platform::SetChildSignals(&attr, req.new_session ? POSIX_SPAWN_SETSID : 0));

  // Copied because posix_spawn needs mutable char pointers. An empty argv becomes just the
  // program, so "ls" runs with argv {"ls"}.
  std::vector<std::string> args = req.argv;
  if (args.empty()) args.push_back(req.program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child's environment: ours, with the request's entries in place of
  // any of the same name.
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** env = environ;
  if (!req.env_add.empty()) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry = *e;
      // The name is the text before the first '='. "PATH=/x" in env_add drops an inherited
      // "PATH=..." but not "PATHS=...", and the adds are appended after the kept entries.
      std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& add : req.env_add)
        if (add.size() > name.size() && add.compare(0, name.size(), name) == 0 && add[name.size()] == '=')
          replaced = true;
      if (!replaced) env_text.emplace_back(entry);
    }
    for (const std::string& add : req.env_add) env_text.push_back(add);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  if (rc == 0) {
    pid_t child = -1;
    // With search_path set, "sh" is looked up in PATH, while "./sh" or "/bin/sh" runs as given.
    bool path_lookup = req.search_path && req.program.find('/') == std::string::npos;
    rc = path_lookup ? posix_spawnp(&child, req.program.c_str(), &fa, &attr, argv.data(), env)
                     : posix_spawn(&child, req.program.c_str(), &fa, &attr, argv.data(), env);
    if (rc == 0) {
      // The message channel hands the account only to programs we started.
      channel::NoteLaunchedProcess(child);
      if (pid) *pid = child;
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

int WaitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return ExitCodeOf(status);
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

bool WaitChildFor(pid_t pid, int timeout_ms, int* code) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // The sleep starts at 1 ms and doubles while under 20 ms (1, 2, 4, 8, 16), then stays at 32 ms.
  long delay_us = 1000;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (code) *code = ExitCodeOf(status);
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed_ms >= timeout_ms) return false;
    usleep(static_cast<useconds_t>(delay_us));
    if (delay_us < 20000) delay_us *= 2;
  }
}

void ReapLater(pid_t pid) {
  if (pid <= 0) return;
  g_pending_reaps.fetch_add(1);
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      g_pending_reaps.fetch_sub(1);
    }).detach();
  } catch (...) {
    // No thread to spare: reap in place once it has ended, else leave it.
    int status = 0;
    // A child that is still running is left unreaped, and the counter drops either way.
    waitpid(pid, &status, WNOHANG);
    g_pending_reaps.fetch_sub(1);
  }
}

int PendingReaps() { return g_pending_reaps.load(); }

}  // namespace qm::natives

#include <mutex>

namespace qm::natives {
namespace {
std::mutex g_opener_mutex;
std::string g_opener = "xdg-open";
}  // namespace

// An empty name restores "xdg-open".
void SetDocumentOpener(const std::string& program) {
  std::lock_guard<std::mutex> lock(g_opener_mutex);
  g_opener = program.empty() ? "xdg-open" : program;
}

std::string DocumentOpener() {
  std::lock_guard<std::mutex> lock(g_opener_mutex);
  return g_opener;
}

}  // namespace qm::natives
