// What the system-named exports share: their records' time field, the
// system error codes and the calling thread's last error, the handle table
// (find and process handles are small numbers in a table of our own: a
// handle never given out, or closed, is refused with error 6, never
// dereferenced) and the copy and time helpers.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "natives/system_errors.h"
#include "platform/unique_fd.h"

// The records, in the system's layout (4-byte fields, 8-byte handles).
struct FILETIME {
  uint32_t low;
  uint32_t high;
};

namespace qm::natives::win32 {

inline void* const kInvalidHandle = reinterpret_cast<void*>(~uintptr_t{0});
inline void* const kCurrentProcess = kInvalidHandle;  // the system's pseudo handle is -1 too

// Sets the calling thread's last error (GetLastError).
// The calling thread's last error (GetLastError).
extern thread_local uint32_t t_last_error;
void SetError(uint32_t e);

struct FindState {
  std::string folder;              // system path of the listed folder, '/' at the end
  std::vector<std::string> names;  // matching entries (UTF-8), "." and ".." first
  size_t next = 0;
};

struct ProcessState {
  pid_t pid = 0;
  uint64_t start_ticks = 0;  // the process's start, to tell a reused id apart
  platform::UniqueFd pidfd;
  uint32_t access = 0;
};

struct HandleEntry {
  std::shared_ptr<FindState> find;
  std::shared_ptr<ProcessState> process;
};

// Enters an entry in the handle table and answers its new handle.
void* AddHandle(HandleEntry entry);
// The find (process) state of a handle; null for a handle not in the table
// or of the other kind.
std::shared_ptr<FindState> FindHandle(void* h);
std::shared_ptr<ProcessState> ProcessHandle(void* h);
// Takes a handle out of the table; false when it was not in it.
bool RemoveHandle(void* h);

FILETIME ToFileTime(uint64_t hundred_ns);
// 100 ns intervals since 1601-01-01.
FILETIME FileTimeOf(const struct timespec& ts);
// A start in clock ticks since boot as a file time.
FILETIME TicksToFileTime(uint64_t ticks);

// Process ids, at most `limit`, in ascending order.
std::vector<pid_t> ListPids(size_t limit);

}  // namespace qm::natives::win32
