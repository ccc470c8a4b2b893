#include "app/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "app/exports_app.h"
#include "platform/minidump.h"
#include "platform/path.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/gather.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "scripthost/thread_set.h"

namespace qm::app {

char g_memo[kMemoSlots][kMemoSize] = {};

namespace {

// Filled before any crash; read by the filter only.
char g_dump_path[4096];
char g_box_program[4096];
// The one capture of the process: the flag of the launch state is a plain
// bool, this keeps two threads that crash at once from both passing it.
std::atomic<bool> g_capture_taken{false};

// Bounded text building without allocation (the filter runs in a signal
// handler).
struct Text {
  char* buf;
  size_t cap;
  size_t len = 0;
  Text(char* b, size_t c) : buf(b), cap(c) { buf[0] = 0; }
  Text& Add(const char* s) {
    while (*s && len + 1 < cap) buf[len++] = *s++;
    buf[len] = 0;
    return *this;
  }
  Text& Num(long long v) {
    char tmp[24];
    int n = 0;
    unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0 && len + 1 < cap) buf[len++] = '-';
    while (n > 0 && len + 1 < cap) buf[len++] = tmp[--n];
    buf[len] = 0;
    return *this;
  }
};

// The message box cannot be shown from a signal handler: another process
// shows it (this program as the engine's "message-box" sub-process) while
// the crashing thread waits for its answer.
void CrashMessageBox(const char* text_utf8) {
  if (!g_box_program[0]) return;
  static char text_arg[2100];
  Text(text_arg, sizeof(text_arg)).Add("--text=").Add(text_utf8);
  static char type_arg[] = "--type=message-box";
  static char title_arg[] = "--title=错误";
  static char flags_arg[] = "--flags=0";
  char* argv[] = {g_box_program, type_arg, title_arg, text_arg, flags_arg, nullptr};
  pid_t pid = _Fork();
  if (pid == 0) {
    // The box gets no descriptor of ours (the engine's are not close-on-exec).
    close_range(3, ~0U, 0);
    execve(g_box_program, argv, environ);
    _exit(127);
  }
  if (pid < 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string GetDumpPath(int index) { return runtime::GetAppFolders().CachePath(std::to_string(index) + ".dmp"); }

int32_t HresultFromWin32(int32_t error) {
  if (error <= 0) return error;
  return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}

void PrepareCrashCapture() {
  std::string dump = platform::ToSystemPath(GetDumpPath(0));
  Text(g_dump_path, sizeof(g_dump_path)).Add(dump.c_str());
  // This program, even after a self-update has replaced its file.
  if (!g_box_program[0]) Text(g_box_program, sizeof(g_box_program)).Add("/proc/self/exe");
  platform::SetCrashFilter(CrashDumpFilter);
}

void SetCrashBoxProgram(const std::string& path) { Text(g_box_program, sizeof(g_box_program)).Add(path.c_str()); }

void CrashDumpFilter(const platform::CrashContext& context) {
  runtime::LaunchState& state = runtime::GetLaunchState();
  if (!state.browser_process || state.crashed) return;
  if (g_capture_taken.exchange(true)) return;
  state.crashed = true;

  qm::runtime::LogLine("crashed!");
  // The process ends once the filter is done: the line goes straight to the
  // gather file, not to a gather worker that would not get to write it.
  runtime::SetGatherPoster(nullptr);
  runtime::GatherPrintf("crash=1");

  void* frames[32] = {};
  backtrace(frames, 32);
  auto low = [&frames](int i) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(frames[i]) & 0xFFFFFFFFu); };
  runtime::LogPrintf("version: %d, stack: 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", state.revision, low(0), low(1), low(2),
                     low(3), low(4), low(5));

  if (scripthost::g_shutting_down.load()) return;

  for (int i = 0; i < kMemoSlots; ++i) {
    if (g_memo[i][0]) runtime::LogPrintf("memo: %d %s", i, g_memo[i]);
  }

  int fd = open(g_dump_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int error = errno;
    static char text[2048];
    Text(text, sizeof(text))
        .Add("产生dump时, 错误码: ")
        .Num(HresultFromWin32(error))
        .Add(", 无法打开文件: ")
        .Add(g_dump_path);
    CrashMessageBox(text);
    return;
  }

  platform::MinidumpCrash crash;
  crash.tid = context.tid;
  crash.signo = context.signo;
  crash.code = context.info ? context.info->si_code : 0;
  crash.address = context.info ? reinterpret_cast<uint64_t>(context.info->si_addr) : 0;
  crash.ucontext = context.ucontext;
  int write_error = platform::WriteMinidump(fd, kCrashDumpType, &crash);
  close(fd);

  if (scripthost::ThreadSet* set = scripthost::g_thread_set.load()) set->Dump();

  if (write_error) {
    static char text[256];
    Text(text, sizeof(text)).Add("调用MiniDumpWriteDump, 错误码: ").Num(write_error);
    CrashMessageBox(text);
  } else {
    CrashMessageBox("发生异常, 错误报告已生成");
  }
}

void SetMemo(int32_t index, const char* memo) {
  if (index < 0 || index >= kMemoSlots || memo == nullptr) return;
  size_t n = 0;
  while (n < kMemoSize - 2 && memo[n]) ++n;
  std::memcpy(g_memo[index], memo, n);
  g_memo[index][n] = 0;
}

void CrashMe() {
  volatile int* volatile address_zero = nullptr;
  *address_zero = 0;
}

}  // namespace qm::app
