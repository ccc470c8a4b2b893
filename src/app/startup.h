// Start-up of the browser process: the values the start-up switches fill,
// the switch table, and the first single-instance guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/command_line.h"

namespace qm::app {

// Size of the main window: 1024 x 620, 2048 x 1240 with "test-big-window".
extern int32_t g_window_width;
extern int32_t g_window_height;

// The leading decimal integer of a text after any blanks (a leading sign
// allowed), 0 when it has none; out of range values are clamped.
int32_t LeadingInt(const std::string& text);

// Reads the start-up switches from the engine's command line into the launch
// state (switch texts for the scripts included) and the values above, in the table's order, with its log lines and
// message box.
void ApplyStartupSwitches(const engine::EngineCommandLine& command_line);

// Test mode only (the switch "test-mode"): only then may the engine open its
// remote debugging port. The port has no authentication, so a setting never
// opens it; in-house installations ("IsInInner") get the developer tools in a
// window of the launcher (BrowserClient::ShowDevTools), without a port.
bool RemoteDebuggingAllowed(const engine::EngineCommandLine& command_line);
// Says loudly, on standard error and in the log, that test mode has the
// debugging port open: any local user who reaches it can drive the pages and
// run scripts as this user. Test mode is for automated tests only.
void WarnOfTestMode(int port);
// 9222, or the port in QM_REMOTE_DEBUGGING_PORT (tests that run several
// launchers at once give each its own).
int RemoteDebuggingPort();

// First single-instance guard, browser process only: 1 when the mutex
// "QuillmarshMutex" exists (another launcher started less than 3000 ms after
// its window came up), else 0 with the mutex held by this process.
int AcquireInstanceMutex();
// Closes the mutex when held and this is the browser process; the first of
// ReleaseMutexLater and the guard below closes it, exactly once.
void CloseInstanceMutex();
// Starts the thread that closes the mutex after delay_ms (3000 at start-up).
void StartReleaseMutexLater(int delay_ms = 3000);

// Closes the mutex on every return path of the main routine.
struct MutexGuard {
  MutexGuard() = default;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { CloseInstanceMutex(); }
};

}  // namespace qm::app
