// Crash capture of the browser process: the crash filter that the guarded
// threads (the main thread and the script workers, platform/crash_guard.h)
// run once on a fault, and the memo slots whose texts it logs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/crash_guard.h"

namespace qm::app {

constexpr int kMemoSlots = 10;
constexpr int kMemoSize = 256;
// Ten text slots, empty at load; qm_set_memo fills them.
extern char g_memo[kMemoSlots][kMemoSize];

// Dump type the guard passes: handle data and unloaded modules on top of the
// normal dump.
constexpr uint32_t kCrashDumpType = 0x24;

// The cache folder, the index in decimal, ".dmp" (GBK, as the folder record).
std::string GetDumpPath(int index);

// A positive error e becomes 0x80070000 | (e & 0xFFFF); 0 and negative
// values stay.
int32_t HresultFromWin32(int32_t error);

// Fixes what the filter needs while nothing may be prepared any more: the
// system path of "0.dmp" (from the folder record, so call after
// AppFolders::Init) and the program that shows the crash message box (this
// executable). Installs CrashDumpFilter as the guard's filter.
void PrepareCrashCapture();

// Test support: the program started for the crash message box (it gets
// "--type=message-box", "--title=...", "--text=...", "--flags=0").
void SetCrashBoxProgram(const std::string& path);

// The filter: once per process, in the browser process only. Logs, records
// the gather line "crash=1", logs the revision and stack, the memos, writes
// the dump, logs the workers' recent scripts and shows the message box.
void CrashDumpFilter(const platform::CrashContext& context);

// Stores `memo` (GBK, cut to 254 bytes) in slot `index`; an index out of
// range or a null text is ignored. Also the crash memo hook of the lower layers.
void SetMemo(int32_t index, const char* memo);

// Writes through a null pointer: the crash the test switches ask for.
void CrashMe();

}  // namespace qm::app
