// The process table under /proc: its entries, a process's executable and
// the fields of its stat line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace qm::platform {

// Calls fn(pid) for the numeric entries of /proc until it returns false or
// `max` entries were seen. False when /proc cannot be read.
bool ForEachProcess(size_t max, const std::function<bool(pid_t)>& fn);

// The executable of a process (the link /proc/<pid>/exe), without the mark
// of a file replaced or removed while running; empty when it cannot be read
// (another user's process, a process gone).
std::string ProcessExecutable(pid_t pid);

// This process's executable ("/proc/self/exe"); empty when unreadable.
std::string OwnExecutablePath();

// State, parent, session and start time of a process, from /proc; false
// when the process is gone.
struct ProcessStat {
  char state = 0;
  int parent = 0;
  int session = 0;
  unsigned long long start_time = 0;
};
bool ReadProcessStat(int pid, ProcessStat& out);

}  // namespace qm::platform
