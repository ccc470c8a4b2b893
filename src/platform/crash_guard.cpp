#include "platform/crash_guard.h"

#include <execinfo.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <mutex>

namespace qm::platform {

namespace {

// SIGABRT too: a C++ exception that leaves a guarded thread ends in abort().
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 256 * 1024;  // the filter logs and formats on it

std::atomic<CrashFilter> g_filter{nullptr};
struct sigaction g_previous[sizeof(kSignals) / sizeof(kSignals[0])];
std::once_flag g_install_once;

struct ThreadGuard {
  bool active = false;
  int exit_code = 0;
  void* alt_stack = nullptr;
};
thread_local ThreadGuard t_guard;

void Handler(int signo, siginfo_t* info, void* uc);

void InstallHandlers(bool save_previous) {
  for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(kSignals[i], &sa, save_previous ? &g_previous[i] : nullptr);
  }
}

void StepAside(int signo, siginfo_t* info) {
  for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
    if (kSignals[i] == signo) {
      struct sigaction prev = g_previous[i];
      if (prev.sa_handler == SIG_IGN) prev.sa_handler = SIG_DFL;
      sigaction(signo, &prev, nullptr);
    }
  }
  // A fault repeats when the handler returns; a signal that was sent must be
  // sent again.
  if (info == nullptr || info->si_code <= 0) {
    syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), signo);
  }
}

void Handler(int signo, siginfo_t* info, void* uc) {
  if (!t_guard.active) {
    StepAside(signo, info);
    return;
  }
  CrashContext ctx;
  ctx.signo = signo;
  ctx.info = info;
  ctx.ucontext = uc;
  ctx.tid = static_cast<pid_t>(syscall(SYS_gettid));
  ctx.exit_code = t_guard.exit_code;
  CrashFilter filter = g_filter.load();
  if (filter) filter(ctx);
  // The logs are flushed line by line; nothing else may run here (atexit
  // handlers and static destructors could wait on locks the fault left held).
  _exit(t_guard.exit_code);
}

}  // namespace

void SetCrashFilter(CrashFilter filter) { g_filter.store(filter); }

void EnterCrashGuard(int exit_code) {
  std::call_once(g_install_once, [] {
    // backtrace() loads its unwinder on first use; do that here, not in a
    // signal handler.
    void* frames[2];
    backtrace(frames, 2);
    InstallHandlers(true);
  });
  if (!t_guard.alt_stack) {
    void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem != MAP_FAILED) {
      stack_t ss{};
      ss.ss_sp = mem;
      ss.ss_size = kAltStackSize;
      ss.ss_flags = 0;
      if (sigaltstack(&ss, nullptr) == 0) {
        t_guard.alt_stack = mem;
      } else {
        munmap(mem, kAltStackSize);
      }
    }
  }
  t_guard.exit_code = exit_code;
  t_guard.active = true;
}

void LeaveCrashGuard() {
  t_guard.active = false;
  if (t_guard.alt_stack) {
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(t_guard.alt_stack, kAltStackSize);
    t_guard.alt_stack = nullptr;
  }
}

void ReinstallCrashHandlers() {
  bool installed = false;
  std::call_once(g_install_once, [&] {
    void* frames[2];
    backtrace(frames, 2);
    InstallHandlers(true);
    installed = true;
  });
  if (installed) return;
  for (int signo : kSignals) {
    struct sigaction cur {};
    sigaction(signo, nullptr, &cur);
    if (!(cur.sa_flags & SA_SIGINFO) || cur.sa_sigaction != Handler) {
      InstallHandlers(false);
      return;
    }
  }
}

}  // namespace qm::platform
