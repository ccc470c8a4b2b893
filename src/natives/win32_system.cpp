// The system-named exports' shared state: the last error, the handle table,
// and the screen metrics.
#include "natives/win32_system.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "natives/exports_win32.h"
#include "platform/process_table.h"
#include "runtime/export_guard.h"
#include "runtime/hooks.h"

namespace qm::natives::win32 {
// Each thread has its own copy, so one thread's failure never overwrites another's last error.
thread_local uint32_t t_last_error = 0;

namespace {

std::mutex g_handles_mutex;
std::map<uintptr_t, HandleEntry> g_handles;
// Incremented by 4 under the lock before each use, so handles run 0x104, 0x108 and so on, and a
// closed handle's number is not handed out again.
uintptr_t g_next_handle = 0x100;

}  // namespace

void SetError(uint32_t e) { t_last_error = e; }

void* AddHandle(HandleEntry entry) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  g_next_handle += 4;
  g_handles[g_next_handle] = std::move(entry);
  return reinterpret_cast<void*>(g_next_handle);
}

// Returns a shared owner, so the state stays alive for the caller even if RemoveHandle erases the
// entry meanwhile; an entry made without a find state yields null.
std::shared_ptr<FindState> FindHandle(void* h) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_handles.end()) return nullptr;
  return it->second.find;
}

std::shared_ptr<ProcessState> ProcessHandle(void* h) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_handles.end()) return nullptr;
  return it->second.process;
}

bool RemoveHandle(void* h) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  return g_handles.erase(reinterpret_cast<uintptr_t>(h)) == 1;
}

FILETIME ToFileTime(uint64_t hundred_ns) {
  return FILETIME{static_cast<uint32_t>(hundred_ns & 0xFFFFFFFFu), static_cast<uint32_t>(hundred_ns >> 32)};
}

FILETIME FileTimeOf(const struct timespec& ts) {
  constexpr uint64_t kEpochDelta = 11644473600ull;  // seconds from 1601 to 1970
  // Unix second 0 becomes 11644473600 × 10,000,000 = 116444736000000000 hundred-nanosecond units;
  // nanoseconds below 100 are dropped.
  uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
  return ToFileTime(t);
}

FILETIME TicksToFileTime(uint64_t ticks) {
  // Read once; 100 ticks per second is assumed when sysconf fails.
  static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(platform::BootTimeSeconds() + ticks / static_cast<uint64_t>(hz));
  // With hz 100, 250 ticks is boot plus 2 s and 50 × 10,000,000 ns, that is 2.5 s.
  ts.tv_nsec = static_cast<long>((ticks % static_cast<uint64_t>(hz)) * (1000000000L / hz));
  return FileTimeOf(ts);
}

std::vector<pid_t> ListPids(size_t limit) {
  std::vector<pid_t> pids;
  platform::ForEachProcess(limit, [&](pid_t pid) {
    pids.push_back(pid);
    return true;
  });
  // Sorted here, so callers get ascending ids whatever order the process walk reports.
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace qm::natives::win32
