// The six script workers: each owns one LuaJIT state and one task queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scripthost/query_callback.h"

struct lua_State;

namespace qm::scripthost {

enum WorkerIndex : int32_t {
  MAIN_THREAD = 0,
  PATCH_THREAD = 1,
  EXEC_THREAD = 2,
  P2P_THREAD = 3,
  CALLBACK_THREAD = 4,
  GATHER_THREAD = 5,
};
constexpr int32_t kWorkerCount = 6;

// One queued piece of Lua text.
struct ScriptTask {
  bool listening = false;             // the page's listening query
  bool internal = false;              // posted by native code: no query, never ended
  QueryCallback* callback = nullptr;  // holds one reference
  std::string code;
};

// First-in first-out queue of one worker. The worker takes everything queued
// in one go. An idle worker parks on a futex word until a push or a stop; it
// watches its queue for a few microseconds first when the process may use
// two processors or more (longer with four or more), so that a poster that
// feeds it in a stream rarely has to wake it, yet an idle worker takes
// little processor time from the threads that post. A push wakes the worker
// only when it is parked.
class TaskQueue {
 public:
  void Push(ScriptTask* task);
  // Moves every queued task, oldest first, into the empty *out. Waits while
  // the queue is empty. Takes nothing and returns false once the process is
  // shutting down or `set_stopping` is set.
  bool Take(std::vector<ScriptTask*>* out, const std::atomic<bool>& set_stopping);
  // Puts tasks that a stopping worker took but did not run back in front.
  void PutBack(std::vector<ScriptTask*>::const_iterator first, std::vector<ScriptTask*>::const_iterator last);
  // Wakes a parked worker so that it checks the stop flags (set them first).
  void Wake();
  // Takes every queued task (used when a set is torn down).
  std::vector<ScriptTask*> TakeAll();

 private:
  enum : uint32_t { kEmpty = 0, kQueued = 1, kParked = 2 };
  void Signal();

  std::mutex lock_;
  std::vector<ScriptTask*> tasks_;  // under lock_
  // kQueued once something was pushed (or a stop asked) since the worker's
  // last take; kParked while the worker sleeps on this word. Only the worker
  // moves it to kEmpty or kParked; everyone else only to kQueued.
  std::atomic<uint32_t> state_{kEmpty};
};

class ThreadSet;

struct ScriptWorker {
  int32_t index = 0;
  ThreadSet* set = nullptr;
  std::thread thread;
  std::thread::id thread_id;
  lua_State* state = nullptr;
  // Written only by the worker itself; on CALLBACK_THREAD under the
  // broadcast lock, which Broadcast reads it under.
  QueryCallback* current_callback = nullptr;
  // Ready signal: set after the start-up scripts.
  std::mutex ready_lock;
  std::condition_variable ready_cv;
  bool ready = false;
  // Code texts of the last tasks (ten kept between tasks), oldest first;
  // shared with the running task, never copied (a page's call can be
  // megabytes long).
  std::mutex history_lock;
  std::deque<std::shared_ptr<const std::string>> history;
  std::atomic<bool> executing{false};
  TaskQueue queue;
};

// Loads a UI path ("ui/lua/init.lua") into bytes; false when not found.
using ScriptLoader = std::function<bool(const std::string& ui_path, std::string* bytes)>;
// Replaces the loader of the workers' start-up script. The default reads
// loose files under the executable's folder + "../../".
void SetScriptLoader(ScriptLoader loader);

class ThreadSet {
 public:
  ThreadSet();
  // The launcher's set is never destroyed. Destroying a set (tests) stops
  // and joins its workers and drops what is still queued.
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Starts `count` workers and returns once every one has run its start-up
  // scripts. `pump`, when given, runs repeatedly while waiting, so a caller
  // on the GUI thread keeps serving events (a worker may show a message box).
  void Init(int32_t count, const std::function<void()>& pump = {});
  // Starts `count` workers and returns at once. Posts are taken from now on:
  // each worker runs its start-up scripts before its first task, so nothing
  // posted is refused or runs early. initialised() turns true once every
  // worker has run its start-up scripts.
  void Start(int32_t count);
  // How many workers run their start-up scripts at once, the others waiting
  // their turn in index order (worker 0 first). By default one less than the
  // processors this process may use, at least one: on a small machine the
  // start-up scripts leave the engine a processor while it brings up the
  // first page. Set before Start; 0 or less keeps the default.
  void SetStartupConcurrency(int32_t workers) { startup_concurrency_ = workers; }

  // Queues a copy of code (length 0: NUL-terminated) for worker `index`.
  // 0 when queued, 1 when refused (not started, index out of range).
  int32_t Post(int32_t index, QueryCallback* callback, bool listening, bool internal, const char* code, int32_t length);
  // The same, taking the text over instead of copying it.
  int32_t Post(int32_t index, QueryCallback* callback, bool listening, bool internal, std::string&& code);
  // Hands one event text to the listening query of CALLBACK_THREAD.
  void Broadcast(const std::u16string& text);
  bool WaitReady(int32_t index);
  // Worker index of the calling thread; -1 for a worker still running its
  // start-up scripts, and for any other thread.
  int32_t CurrentThreadIndex() const;
  void Dump() const;

  bool initialised() const { return initialised_.load(std::memory_order_acquire); }
  // Started: posts are taken (their tasks wait for the start-up scripts).
  bool accepting() const { return accepting_.load(std::memory_order_acquire); }
  int32_t worker_count() const { return static_cast<int32_t>(workers_.size()); }

 private:
  friend void WorkerMain(ScriptWorker* worker);
  friend void StopThreadSet();
  // A worker's turn to run its start-up scripts: waits until fewer than the
  // start-up concurrency of the workers before it are still running theirs
  // (or the set stops). EndStartupTurn lets the next one go.
  void WaitStartupTurn(int32_t index);
  void EndStartupTurn();
  void WakeStartupWaiters();
  void RunTask(ScriptWorker* w, ScriptTask* task, char* error_buffer);
  void EndCurrentCallback(ScriptWorker* w, int32_t code, const char16_t* message);

  std::vector<ScriptWorker*> workers_;
  std::atomic<bool> initialised_{false};
  std::atomic<bool> accepting_{false};
  std::atomic<int32_t> starting_{0};  // workers still running their start-up scripts
  std::atomic<bool> stopping_{false};
  std::mutex broadcast_lock_;
  int32_t startup_concurrency_ = 0;
  std::mutex turn_lock_;
  std::condition_variable turn_cv_;
  int32_t admitted_ = 0;  // under turn_lock_: workers below this index may run their start-up scripts
};

// The launcher's one set (none = no script host).
extern std::atomic<ThreadSet*> g_thread_set;
// Set once when the process stops; workers leave their loops.
extern std::atomic<bool> g_shutting_down;

// Sets g_shutting_down and clears g_thread_set; nothing is joined or freed.
void StopThreadSet();

// Builds the run reply {"error":N,"msg":"..."}; the message is GBK and is
// quoted character by character (runtime/json.h).
std::string MakeRunReply(int32_t error, const std::string& message);

// Log and queue detail of a failed task: "calling " + code with newlines as
// blanks, cut to 200 bytes, then "\n" and the error text.
std::string TaskErrorDetail(const std::string& code, const char* error_text);

// Test support: clears g_shutting_down so that a later set can run.
void ResetShutdownForTesting();

}  // namespace qm::scripthost
