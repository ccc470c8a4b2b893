// Script-error queue and the sixteen script locks.
#pragma once

#include <cstdint>
#include <string>

namespace qm::scripthost {

// One entry of the script-error queue as a test or a reporter sees it.
struct ScriptErrorEntry {
  int32_t count = 0;
  std::string detail;
  bool drained = false;
};

// Process-wide queue of script failures, keyed by title (byte-wise order).
// Lives until the process ends; entries are never removed.
class ScriptErrorQueue {
 public:
  static void Add(const std::string& title, const std::string& detail);
  // Hands out the first entry not yet handed out; false when none is left.
  static bool Drain(std::string* title, std::string* detail);
  // Looks an entry up; false when the title was never added.
  static bool Find(const std::string& title, ScriptErrorEntry* out);
};

constexpr int kScriptLockCount = 16;

// Creates the sixteen script locks (qm_enter_cs / qm_leave_cs).
void CreateScriptLocks();
// Takes (and gives back) one of the scripts' locks for the calling thread;
// an index out of range, or giving back a lock the thread does not hold, is
// logged and does nothing.
void EnterScriptLock(int32_t index);
void LeaveScriptLock(int32_t index);

// Adds one entry (the runtime's script error hook); a null text is logged as
// an invalid parameter and dropped.
void AddScriptError(const char* info, const char* detail);
// Copies src into dst (len > 0 bytes), cut to len - 1 bytes and ended by a NUL.
void CopyCut(char* dst, int32_t len, const std::string& src);

}  // namespace qm::scripthost
