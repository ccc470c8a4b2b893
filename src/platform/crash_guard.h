// Crash guard of the launcher's guarded threads (the main thread and the
// script workers). One set of process-wide handlers for SIGSEGV, SIGBUS,
// SIGILL and SIGFPE runs on an alternate stack of the faulting thread (so a
// stack overflow is caught too). On a guarded thread the handler runs the
// crash filter once for that fault, then ends the process with the thread's
// exit code. SIGABRT is handled the same way (an exception that leaves a
// guarded thread ends in abort()). On any other thread the handler steps
// aside: the previous disposition takes over (the system's default path).
#pragma once

#include <sys/types.h>
#include <csignal>

namespace qm::platform {

struct CrashContext {
  int signo = 0;
  const siginfo_t* info = nullptr;
  const void* ucontext = nullptr;  // ucontext_t* of the fault
  pid_t tid = 0;
  int exit_code = 0;  // the guarded thread's code
};

using CrashFilter = void (*)(const CrashContext&);

// The filter to run on a guarded thread's fault (nullptr: none, just end).
void SetCrashFilter(CrashFilter filter);

// Guards the calling thread from here on: installs the handlers (once per
// process) and this thread's alternate stack. A fault then runs the filter and
// ends the process with exit_code (-2 on the main thread, -1 on a worker).
void EnterCrashGuard(int exit_code);

// Ends the calling thread's guard and frees its alternate stack.
void LeaveCrashGuard();

// Puts the handlers back in place if a library replaced them (call after the
// browser engine has started).
void ReinstallCrashHandlers();

}  // namespace qm::platform
