// The system-named process functions: the process list, process handles
// (open, end, times, image name), file-time comparison, and the folders
// whose programs the scripts may never end.
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "natives/exports_win32_processes.h"
#include "natives/folder_ops.h"
#include "natives/win32_system.h"
#include "platform/path.h"
#include "platform/process_table.h"
#include "runtime/export_guard.h"

using namespace qm::natives;
using namespace qm::natives::win32;

namespace qm::natives {

namespace {

// The terminate access bit. OpenProcess checks it against the caller's permission to signal, and
// TerminateProcess refuses handles opened without it.
constexpr uint32_t kProcessTerminate = 0x0001;

// The process's start in clock ticks since boot; 0 when it is gone.
uint64_t StartTicks(pid_t pid) {
  platform::ProcessStat st;
  return platform::ReadProcessStat(pid, st) ? st.start_time : 0;
}

// Gives a process descriptor, or -1 with errno set. It sets ENOSYS when the build has no syscall
// number, and callers then fall back to comparing start ticks.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The process of a handle, or 0 (error set): the pseudo handle is the
// launcher itself.
pid_t PidOf(void* h, std::shared_ptr<ProcessState>* state) {
  // The pseudo handle has no state, so *state is left untouched. TerminateProcess refuses it for
  // that reason, and GetProcessTimes skips the reuse check.
  if (h == kCurrentProcess) return getpid();
  std::shared_ptr<ProcessState> s = ProcessHandle(h);
  if (!s) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  if (state) *state = s;
  return s->pid;
}

// An empty executable path is reported as access denied. A found path is turned into the scripts'
// form before it is returned.
bool ImageName(void* h, std::string* out) {
  pid_t pid = PidOf(h, nullptr);
  if (pid == 0) return false;
  std::string exe = platform::ProcessExecutable(pid);
  if (exe.empty()) {
    SetError(kErrorAccessDenied);
    return false;
  }
  *out = platform::FromSystemPath(exe);
  return true;
}

// Each drive letter's folder, plus the launcher's own program folder: "/opt/app/bin/run" adds
// "/opt/app/bin". The slash > 0 test keeps a program at "/run" from adding an empty root.
std::vector<std::string> KillProtectedRoots() {
  std::vector<std::string> roots;
  for (char c = 'A'; c <= 'Z'; ++c) roots.push_back(platform::DriveFolder(c));
  std::string exe = platform::ProcessExecutable(getpid());
  size_t slash = exe.rfind('/');
  if (slash != std::string::npos && slash > 0) roots.push_back(exe.substr(0, slash));
  return roots;
}

}  // namespace

}  // namespace qm::natives

int32_t EnumProcesses(uint32_t* ids, uint32_t bytes, uint32_t* bytes_returned) {
  return qm::runtime::ExportBarrier<int32_t>(
      0,
      [&]() -> int32_t {
        if (!ids || !bytes_returned) {
          SetError(kErrorInvalidParameter);
          return 0;
        }
        // The room in ids, counted in whole ids: 10 bytes give 2, and the last 2 bytes stay
        // unused. One id is written per listed pid.
        std::vector<pid_t> pids = ListPids(bytes / sizeof(uint32_t));
        for (size_t i = 0; i < pids.size(); ++i) ids[i] = static_cast<uint32_t>(pids[i]);
        *bytes_returned = static_cast<uint32_t>(pids.size() * sizeof(uint32_t));
        return 1;
      },
      [&] { SetError(kErrorInvalidParameter); });
}

void* OpenProcess(uint32_t desired, int32_t inherit, uint32_t pid) {
  return qm::runtime::ExportBarrier<void*>(
      nullptr,
      [&]() -> void* {
        // Zero names no process. Ids above INT32_MAX would turn negative as pid_t, and kill with a
        // negative pid addresses a process group.
        if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) {
          SetError(kErrorInvalidParameter);
          return nullptr;
        }
        auto state = std::make_shared<ProcessState>();
        state->pid = static_cast<pid_t>(pid);
        state->access = desired;
        // A failed descriptor stops the open only on ESRCH, when no such process exists. Other
        // failures, such as ENOSYS or EPERM, leave a handle that works by id and start ticks
        // alone.
        state->pidfd.Reset(qm::natives::PidfdOpen(state->pid));
        if (!state->pidfd.valid() && errno == ESRCH) {
          SetError(kErrorInvalidParameter);
          return nullptr;
        }
        state->start_ticks = qm::natives::StartTicks(state->pid);
        // Zero ticks mean either a gone process or an unreadable stat. The /proc entry tells the
        // two apart, and a live but unreadable process keeps zero.
        if (state->start_ticks == 0 && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) {
          SetError(kErrorInvalidParameter);
          return nullptr;
        }
        // Signal 0 probes the permission without sending anything. Only EPERM refuses the open,
        // and only when terminate access is asked for.
        if ((desired & qm::natives::kProcessTerminate) && kill(state->pid, 0) != 0 && errno == EPERM) {
          SetError(kErrorAccessDenied);
          return nullptr;
        }
        return AddHandle(HandleEntry{nullptr, state});
      },
      [&] { SetError(kErrorInvalidParameter); });
}

int32_t TerminateProcess(void* process, uint32_t exit_code) {
  return qm::runtime::ExportBarrier<int32_t>(
      0,
      [&]() -> int32_t {
        // Filled only for opened handles; it stays null for the pseudo handle.
        std::shared_ptr<ProcessState> state;
        pid_t pid = qm::natives::PidOf(process, &state);
        if (pid == 0) return 0;
        // The launcher never ends itself this way.
        if (pid == getpid() || !state) {
          SetError(kErrorAccessDenied);
          return 0;
        }
        if (!(state->access & qm::natives::kProcessTerminate)) {
          SetError(kErrorAccessDenied);
          return 0;
        }
        int rc;
        // A descriptor signals exactly the process that was opened, even when its id has since
        // been given to another.
        if (state->pidfd.valid()) {
#ifdef SYS_pidfd_send_signal
          rc = static_cast<int>(syscall(SYS_pidfd_send_signal, state->pidfd.get(), SIGKILL, nullptr, 0));
#else
          rc = -1;
          errno = ENOSYS;
#endif
        } else {
          // No process descriptor: the id must still name the process that was
          // opened.
          if (qm::natives::StartTicks(pid) != state->start_ticks) {
            SetError(kErrorAccessDenied);
            return 0;
          }
          rc = kill(pid, SIGKILL);
        }
        if (rc != 0) {
          // ESRCH means the process has already ended, and it is reported as access denied rather
          // than mapped.
          SetError(errno == ESRCH ? kErrorAccessDenied : WindowsErrorFromErrno(errno));
          return 0;
        }
        return 1;
      },
      [&] { SetError(kErrorInvalidParameter); });
}

int32_t GetProcessTimes(void* process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  return qm::runtime::ExportBarrier<int32_t>(
      0,
      [&]() -> int32_t {
        std::shared_ptr<ProcessState> state;
        pid_t pid = qm::natives::PidOf(process, &state);
        if (pid == 0) return 0;
        qm::platform::ProcessStat stat;
        if (!qm::platform::ReadProcessStat(pid, stat)) {
          SetError(kErrorAccessDenied);
          return 0;
        }
        uint64_t ticks = stat.start_time;
        // Start ticks differing from the ones stored at open mean the id was reused. The pseudo
        // handle has no state and skips this check.
        if (state && ticks != state->start_ticks) {
          SetError(kErrorAccessDenied);  // the id now names another process
          return 0;
        }
        // Read once per run, with 100 used when sysconf gives no positive rate.
        static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
        // File times count 100 ns units, 10,000,000 per second. At 100 Hz per_tick is 100000, so
        // 250 user ticks become 25,000,000 units, which is 2.5 s.
        const uint64_t per_tick = 10000000ull / static_cast<uint64_t>(hz);
        if (creation) *creation = TicksToFileTime(ticks);
        // Exit time is always written as zero.
        if (exit) *exit = FILETIME{0, 0};
        if (user) *user = ToFileTime(stat.user_time * per_tick);
        if (kernel) *kernel = ToFileTime(stat.kernel_time * per_tick);
        return 1;
      },
      [&] { SetError(kErrorInvalidParameter); });
}

int32_t CompareFileTime(const FILETIME* a, const FILETIME* b) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    // A null pointer gives 0, the same answer as equal times.
    if (!a || !b) return 0;
    // The high half is shifted above the low half: high 1, low 0 is 4294967296, which is later
    // than high 0, low 0xFFFFFFFF.
    uint64_t x = (static_cast<uint64_t>(a->high) << 32) | a->low;
    uint64_t y = (static_cast<uint64_t>(b->high) << 32) | b->low;
    return x < y ? -1 : (x > y ? 1 : 0);
  });
}

int32_t QueryFullProcessImageNameA(void* process, uint32_t flags, char* name, uint32_t* size) {
  return qm::runtime::ExportBarrier<int32_t>(
      0,
      [&]() -> int32_t {
        if (!name || !size) {
          SetError(kErrorInvalidParameter);
          return 0;
        }
        std::string path;
        if (!qm::natives::ImageName(process, &path)) return 0;
        // Room for the terminator is needed, so a 10-byte path needs *size of at least 11. On
        // success *size holds 10, the length without it.
        if (path.size() + 1 > *size) {
          SetError(kErrorInsufficientBuffer);
          return 0;
        }
        std::memcpy(name, path.c_str(), path.size() + 1);
        *size = static_cast<uint32_t>(path.size());
        return 1;
      },
      [&] { SetError(kErrorInvalidParameter); });
}

uint32_t GetModuleFileNameExA(void* process, void* module, char* name, uint32_t size) {
  return qm::runtime::ExportBarrier<uint32_t>(
      0,
      [&]() -> uint32_t {
        // Only the null module, the process's program, is answered.
        if (module != nullptr) {
          SetError(kErrorModNotFound);
          return 0;
        }
        if (!name || size == 0) {
          SetError(kErrorInsufficientBuffer);
          return 0;
        }
        std::string path;
        if (!qm::natives::ImageName(process, &path)) return 0;
        // Cuts without setting an error: with size 5, "/usr/bin/x" writes "/usr" and returns 4.
        if (path.size() + 1 > size) {
          std::memcpy(name, path.data(), size - 1);
          name[size - 1] = '\0';
          return size - 1;
        }
        std::memcpy(name, path.c_str(), path.size() + 1);
        return static_cast<uint32_t>(path.size());
      },
      [&] { SetError(kErrorInvalidParameter); });
}

void* GetCurrentProcess(void) {
  // Returns the pseudo handle, which PidOf maps to the launcher's own id.
  return qm::runtime::ExportBarrier<void*>(nullptr, [&]() -> void* { return kCurrentProcess; });
}

bool qm_is_kill_protected_folder(const char* dir) {
  return qm::runtime::ExportBarrier<bool>(true, [&]() -> bool {
    // A null or empty folder counts as protected.
    if (!dir || !*dir) return true;
    // The folder is turned into the system's form before it is compared, and the roots are built
    // afresh on each call.
    return qm::natives::IsProtectedFolder(qm::platform::ToSystemPath(dir), qm::natives::KillProtectedRoots());
  });
}
