#include "scripthost/script_errors.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "runtime/log.h"
#include "scripthost/exports_scripthost.h"

namespace qm::scripthost {

namespace {

struct QueueState {
  std::mutex lock;
  std::map<std::string, ScriptErrorEntry> entries;
};

// Never destroyed: workers may still add while the process ends.
QueueState& Queue() {
  static QueueState* q = new QueueState;
  return *q;
}

}  // namespace

// Script locks: recursive per thread, entered and left by the same thread.
static std::recursive_mutex* ScriptLocks() {
  static std::recursive_mutex* locks = new std::recursive_mutex[kScriptLockCount];
  return locks;
}

// How often the calling thread holds each lock: leaving a lock the thread
// does not hold is refused instead of corrupting the lock.
static thread_local int t_lock_depth[kScriptLockCount];

void CopyCut(char* dst, int32_t len, const std::string& src) {
  size_t n = std::min(src.size(), static_cast<size_t>(len - 1));
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

void ScriptErrorQueue::Add(const std::string& title, const std::string& detail) {
  QueueState& q = Queue();
  std::lock_guard<std::mutex> guard(q.lock);
  auto it = q.entries.find(title);
  if (it != q.entries.end()) {
    ++it->second.count;
    return;
  }
  ScriptErrorEntry e;
  e.count = 1;
  e.detail = detail;
  q.entries.emplace(title, std::move(e));
}

bool ScriptErrorQueue::Drain(std::string* title, std::string* detail) {
  QueueState& q = Queue();
  std::lock_guard<std::mutex> guard(q.lock);
  for (auto& [key, entry] : q.entries) {
    if (entry.drained) continue;
    entry.drained = true;
    *title = key;
    *detail = entry.detail;
    return true;
  }
  return false;
}

bool ScriptErrorQueue::Find(const std::string& title, ScriptErrorEntry* out) {
  QueueState& q = Queue();
  std::lock_guard<std::mutex> guard(q.lock);
  auto it = q.entries.find(title);
  if (it == q.entries.end()) return false;
  *out = it->second;
  return true;
}

// Creates the script locks; called when the worker set starts (they exist
// from first use in any case, so an early caller never finds them missing).
void CreateScriptLocks() { (void)ScriptLocks(); }

void AddScriptError(const char* info, const char* detail) {
  if (info == nullptr || detail == nullptr) {
    runtime::LogInvalidParameter("qm_add_script_error");
    return;
  }
  ScriptErrorQueue::Add(info, detail);
}

void EnterScriptLock(int32_t index) {
  if (index < 0 || index >= kScriptLockCount) {
    runtime::LogPrintf("qm_enter_cs invalid parameters: %d", index);
    return;
  }
  ScriptLocks()[index].lock();
  ++t_lock_depth[index];
}

void LeaveScriptLock(int32_t index) {
  if (index < 0 || index >= kScriptLockCount) {
    runtime::LogPrintf("qm_leave_cs invalid parameters: %d", index);
    return;
  }
  if (t_lock_depth[index] <= 0) {
    runtime::LogPrintf("qm_leave_cs lock %d is not held by this thread", index);
    return;
  }
  --t_lock_depth[index];
  ScriptLocks()[index].unlock();
}

}  // namespace qm::scripthost
