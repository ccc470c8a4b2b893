// Starting, waiting for and reaping child programs: posix_spawn with an
// argument vector, never a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qm::natives {

struct SpawnRequest {
  std::string program;            // file to run (UTF-8 system path)
  std::vector<std::string> argv;  // argv[0] included; empty: {program}
  std::string cwd;                // empty: the launcher's own folder
  bool search_path = false;       // look program up in PATH when it has no '/'
  bool new_session = false;       // own session: outlives the launcher's group
  int stdin_fd = -1;              // -1: /dev/null
  int stdout_fd = -1;             // -1: the launcher's own stdout
  int stderr_fd = -1;             // -1: the launcher's own stderr
  // "NAME=value" entries added to (or replacing in) the launcher's own
  // environment for this child only.
  std::vector<std::string> env_add;
};

// Starts the program. Returns 0 and the pid, or the errno of the failure
// (program missing, not executable, folder missing...). Every descriptor but
// 0..2 is closed in the child; signals start with their defaults and an empty
// mask (the launcher ignores SIGPIPE, children must not inherit that).
int Spawn(const SpawnRequest& req, pid_t* pid);

// Waits for the child without a time limit. Returns its exit code; a child
// ended by a signal reads as the signal's number (so a kill reads as 9).
// -1 when pid is not a child of ours.
int WaitChild(pid_t pid);

// Waits at most timeout_ms; true and *code when the child ended. A child
// still running is left running (not reaped).
bool WaitChildFor(pid_t pid, int timeout_ms, int* code);

// Hands a child that nobody waits for to the reaper, so it does not stay a
// zombie after it ends.
void ReapLater(pid_t pid);

// Number of children handed to the reaper that have not ended yet.
int PendingReaps();

// The program that opens documents, folders and addresses ("xdg-open"
// unless a test points it at a double).
void SetDocumentOpener(const std::string& program);
std::string DocumentOpener();

}  // namespace qm::natives
