// The process table under /proc: its entries, a process's executable, its
// mapped files, the fields of its stat line and the system's boot time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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

// Paths of the files a process has mapped (its program and loaded modules),
// from /proc/<pid>/maps in the order listed, without the mark of a file
// removed while mapped; empty when the process is gone or another user's.
std::vector<std::string> ProcessMappedFiles(pid_t pid);

// Name, state, parent, session, times in user and kernel mode and start
// time (clock ticks; the start since boot) of a process, from /proc; false
// when the process is gone.
struct ProcessStat {
  std::string name;
  char state = 0;
  int parent = 0;
  int session = 0;
  unsigned long long user_time = 0;
  unsigned long long kernel_time = 0;
  unsigned long long start_time = 0;
};
bool ReadProcessStat(int pid, ProcessStat& out);

// The system's boot time in seconds since 1970 ("btime" of /proc/stat); 0
// when it cannot be read.
unsigned long long BootTimeSeconds();

}  // namespace qm::platform
