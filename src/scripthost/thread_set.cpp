#include "scripthost/thread_set.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <lua.hpp>

#include "platform/codepage.h"
#include "platform/crash_guard.h"
#include "platform/process_table.h"
#include "platform/regular_file.h"
#include "runtime/exports_runtime.h"
#include "runtime/hooks.h"
#include "runtime/json.h"
#include "runtime/log.h"
#include "runtime/system.h"
#include "scripthost/exports_scripthost.h"
#include "scripthost/lua_state.h"
#include "scripthost/script_errors.h"

namespace qm::scripthost {

std::atomic<ThreadSet*> g_thread_set{nullptr};
std::atomic<bool> g_shutting_down{false};

namespace {

// How long a worker out of tasks watches its queue before it parks: long
// enough to catch the next task of a caller that posts in a stream, short
// enough that a worker left idle costs nothing. With processors to spare
// (kLongSpinMinProcessors or more) it watches for kSpinBeforeParking. On two
// or three it watches only for kShortSpinBeforeParking: a longer spin takes
// time from the posting threads, while parking at once makes a poster that
// feeds several workers pay a futex wake (and a switch to the woken worker)
// for nearly every task. On one processor a spin only delays the poster.
constexpr auto kSpinBeforeParking = std::chrono::microseconds(20);
constexpr auto kShortSpinBeforeParking = std::chrono::microseconds(5);
constexpr int32_t kLongSpinMinProcessors = 4;
constexpr size_t kHistoryKept = 10;
constexpr size_t kDetailCodeLimit = 200;
// "初始化lua失败" in GBK.
constexpr char kInitFailedText[] =
    "\xb3\xf5\xca\xbc\xbb\xaf"
    "lua"
    "\xca\xa7\xb0\xdc";
constexpr char16_t kOldBroadcastCancelled[] = u"old broadcast cancelled";
constexpr char16_t kQueryClosed[] = u"Successfully terminated(not error, just to cancel the persistent callback)";

thread_local ScriptWorker* t_worker = nullptr;

std::mutex g_loader_lock;
ScriptLoader g_loader;

std::string DefaultRootFolder() {
  std::string exe = platform::OwnExecutablePath();
  if (exe.empty()) return "./";
  size_t slash = exe.rfind('/');
  return exe.substr(0, slash + 1) + "../../";
}

bool LoadLooseFile(const std::string& ui_path, std::string* bytes) {
  return platform::ReadRegularFile((DefaultRootFolder() + ui_path).c_str(), *bytes);
}

bool LoadStartupScript(const std::string& ui_path, std::string* bytes) {
  ScriptLoader loader;
  {
    std::lock_guard<std::mutex> guard(g_loader_lock);
    loader = g_loader;
  }
  if (loader) return loader(ui_path, bytes);
  return LoadLooseFile(ui_path, bytes);
}

// Processors this process may run on.
int32_t UsableProcessors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  int32_t n = CPU_COUNT(&cpus);
  return n > 0 ? n : 1;
}

int IndexForLog() {
  ThreadSet* set = g_thread_set.load(std::memory_order_acquire);
  return set ? set->CurrentThreadIndex() : -2;
}

// From the moment the set takes posts a line waits in the gather worker's
// queue, which runs it after that worker's start-up scripts. Before that
// (and once the set no longer takes posts) the caller writes it itself.
bool PostGatherLine(const char* script) {
  ThreadSet* set = g_thread_set.load(std::memory_order_acquire);
  if (set == nullptr || script == nullptr || !set->accepting()) return false;
  return set->Post(GATHER_THREAD, nullptr, false, true, script, 0) == 0;
}

}  // namespace

std::string TaskErrorDetail(const std::string& code, const char* error_text) {
  std::string detail = "calling " + code;
  for (char& c : detail)
    if (c == '\n') c = ' ';
  if (detail.size() > kDetailCodeLimit) detail.resize(kDetailCodeLimit);
  detail += "\n";
  detail += error_text;
  return detail;
}

void SetScriptLoader(ScriptLoader loader) {
  std::lock_guard<std::mutex> guard(g_loader_lock);
  g_loader = std::move(loader);
}

std::string MakeRunReply(int32_t error, const std::string& message) {
  // The message is GBK (a Lua error text holds the script's own bytes).
  std::string out = "{\"error\":" + std::to_string(error) + ",\"msg\":";
  runtime::AppendJsonGbkQuoted(out, message);
  out += "}";
  return out;
}

// ---------------------------------------------------------------- TaskQueue

namespace {

bool ShouldStop(const std::atomic<bool>& set_stopping) {
  return g_shutting_down.load(std::memory_order_acquire) || set_stopping.load(std::memory_order_acquire);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

// How long idle workers watch their queues before parking (zero: not at
// all); decided once (affinity is set before the workers start).
std::chrono::microseconds SpinBeforeParking() {
  static const std::chrono::microseconds spin = [] {
    int32_t processors = UsableProcessors();
    if (processors >= kLongSpinMinProcessors) return kSpinBeforeParking;
    if (processors >= 2) return kShortSpinBeforeParking;
    return std::chrono::microseconds(0);
  }();
  return spin;
}

}  // namespace

void TaskQueue::Signal() {
  if (state_.exchange(kQueued, std::memory_order_acq_rel) == kParked) Futex(&state_, FUTEX_WAKE, 1);
}

void TaskQueue::Push(ScriptTask* task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    tasks_.push_back(task);
  }
  // Already queued: the worker has yet to go through the lock to take, so
  // it takes this task too (its move to empty is ordered with our push by
  // the lock). A plain load keeps a stream of pushes from pulling the word's
  // cache line away from the worker. Wake has no lock to order it with the
  // worker's move to empty, so it always exchanges.
  if (state_.load(std::memory_order_acquire) == kQueued) return;
  // Outside the lock: the woken worker takes it at once.
  Signal();
}

bool TaskQueue::Take(std::vector<ScriptTask*>* out, const std::atomic<bool>& set_stopping) {
  bool spun = false;
  for (;;) {
    if (ShouldStop(set_stopping)) return false;
    if (state_.load(std::memory_order_acquire) == kQueued) {
      std::lock_guard<std::mutex> guard(lock_);
      // Cleared before the swap: a push after it sets kQueued again.
      state_.store(kEmpty, std::memory_order_relaxed);
      if (ShouldStop(set_stopping)) return false;
      if (!tasks_.empty()) {
        out->swap(tasks_);
        return true;
      }
      continue;  // a wake without tasks
    }
    if (!spun && SpinBeforeParking().count() > 0) {
      // A worker that just finished its tasks often gets more within
      // microseconds: watch the queue for a moment before parking.
      spun = true;
      const auto spin_until = std::chrono::steady_clock::now() + SpinBeforeParking();
      for (uint32_t i = 1; state_.load(std::memory_order_acquire) != kQueued; ++i) {
        CpuRelax();
        if ((i & 15) == 0 && std::chrono::steady_clock::now() >= spin_until) break;
      }
      continue;
    }
    uint32_t expected = kEmpty;
    if (state_.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel) || expected == kParked)
      Futex(&state_, FUTEX_WAIT, kParked);
    spun = false;
  }
}

void TaskQueue::PutBack(std::vector<ScriptTask*>::const_iterator first, std::vector<ScriptTask*>::const_iterator last) {
  if (first == last) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    tasks_.insert(tasks_.begin(), first, last);
  }
  Signal();
}

void TaskQueue::Wake() {
  // The stop flags were set before; the acquire in Take pairs with this.
  Signal();
}

std::vector<ScriptTask*> TaskQueue::TakeAll() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<ScriptTask*> all;
  all.swap(tasks_);
  // Never over a parked worker's word: it would miss the next push.
  uint32_t expected = kQueued;
  state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acq_rel);
  return all;
}

// ---------------------------------------------------------------- workers

void WorkerMain(ScriptWorker* w) {
  ThreadSet* set = w->set;
  t_worker = w;
  // A crash on a worker is captured and ends the process with -1.
  platform::EnterCrashGuard(-1);
  runtime::SeedThreadRandom();

  set->WaitStartupTurn(w->index);
  w->state = NewLuaState();
  char* error_buffer = new char[kErrorTextSize];
  error_buffer[0] = '\0';
  if (w->state != nullptr) {
    RegisterCefLibrary(w->state);
    BindCefCallbackSlot(&w->current_callback);

    char bootstrap[128];
    std::snprintf(bootstrap, sizeof bootstrap, "if cef == nil then cef = {} end cef.CURRENT_THREAD=%d ", w->index);
    if (RunLuaChunk(w->state, bootstrap, std::strlen(bootstrap), error_buffer, kErrorTextSize, "code snippet") != 0)
      qm::runtime::LogLine(error_buffer);

    std::string init;
    // A loose or archived init.lua is run as it is, even empty; the box is
    // for a start-up script that was not found at all.
    if (!LoadStartupScript("ui/lua/init.lua", &init)) {
      runtime::ShowMessageBox(kInitFailedText, "error", runtime::kMbIconStop);
      init.clear();
    }
    if (RunLuaChunk(w->state, init.data(), init.size(), error_buffer, kErrorTextSize, "@ui/lua/init.lua") != 0)
      qm::runtime::LogLine(error_buffer);
  }

  // The last worker to get here completes the set, before its waiters
  // (Init) hear of it.
  if (set->starting_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    set->initialised_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> guard(w->ready_lock);
    w->ready = true;
  }
  w->ready_cv.notify_all();
  set->EndStartupTurn();

  // Tasks run in posting order; the stop flags are checked before each one,
  // so a stop lets the running task finish and runs nothing after it.
  std::vector<ScriptTask*> batch;
  while (w->queue.Take(&batch, set->stopping_)) {
    size_t next = 0;
    while (next < batch.size() && !ShouldStop(set->stopping_)) set->RunTask(w, batch[next++], error_buffer);
    if (next < batch.size()) {
      w->queue.PutBack(batch.cbegin() + static_cast<std::ptrdiff_t>(next), batch.cend());
      break;
    }
    batch.clear();
  }
  delete[] error_buffer;
  BindCefCallbackSlot(nullptr);
  t_worker = nullptr;
  platform::LeaveCrashGuard();
}

void ThreadSet::WaitStartupTurn(int32_t index) {
  std::unique_lock<std::mutex> guard(turn_lock_);
  turn_cv_.wait(guard, [&] { return index < admitted_ || ShouldStop(stopping_); });
}

void ThreadSet::EndStartupTurn() {
  {
    std::lock_guard<std::mutex> guard(turn_lock_);
    ++admitted_;
  }
  turn_cv_.notify_all();
}

void ThreadSet::WakeStartupWaiters() {
  { std::lock_guard<std::mutex> guard(turn_lock_); }
  turn_cv_.notify_all();
}

void ThreadSet::EndCurrentCallback(ScriptWorker* w, int32_t code, const char16_t* message) {
  std::unique_lock<std::mutex> guard(broadcast_lock_, std::defer_lock);
  if (w->index == CALLBACK_THREAD) guard.lock();
  if (w->current_callback != nullptr) {
    w->current_callback->Failure(code, message);
    w->current_callback->Release();
    w->current_callback = nullptr;
  }
  if (guard.owns_lock()) guard.unlock();
  if (w->state != nullptr) SetCurrentCallback(w->state, nullptr);
}

void ThreadSet::RunTask(ScriptWorker* w, ScriptTask* task, char* error_buffer) {
  if (!task->internal) {
    // Hand-over: a new listening query ends the old one; any query becomes
    // the worker's current callback (taking over the task's reference).
    std::unique_lock<std::mutex> guard(broadcast_lock_, std::defer_lock);
    if (w->index == CALLBACK_THREAD) guard.lock();
    QueryCallback* old = w->current_callback;
    if (old != nullptr && task->listening) old->Failure(0, kOldBroadcastCancelled);
    if (old != nullptr) old->Release();
    w->current_callback = task->callback;
    task->callback = nullptr;
    if (guard.owns_lock()) guard.unlock();
    if (w->state != nullptr) SetCurrentCallback(w->state, w->current_callback);
  }

  auto code = std::make_shared<const std::string>(std::move(task->code));
  {
    std::lock_guard<std::mutex> guard(w->history_lock);
    w->history.push_back(code);
  }
  w->executing.store(true, std::memory_order_release);
  int result = 1;
  if (w->state != nullptr) {
    result = RunLuaChunk(w->state, code->data(), code->size(), error_buffer, kErrorTextSize, "call snippets");
  } else {
    std::snprintf(error_buffer, kErrorTextSize, "cannot create state: not enough memory");
  }
  w->executing.store(false, std::memory_order_release);

  if (result != 0) {
    char title[64];
    std::snprintf(title, sizeof title, "call snippets %d", static_cast<int>(kErrorTextSize));
    std::string detail = TaskErrorDetail(*code, error_buffer);
    ScriptErrorQueue::Add(title, detail);
    qm::runtime::LogLine(detail.c_str());
  }

  if (w->current_callback != nullptr) {
    std::string reply =
        MakeRunReply(result, result == 0 ? std::string("run lua code successfully") : std::string(error_buffer));
    w->current_callback->SuccessGbk(reply);
  }

  if (!task->internal && !task->listening) EndCurrentCallback(w, 0, kQueryClosed);

  {
    std::lock_guard<std::mutex> guard(w->history_lock);
    while (w->history.size() > kHistoryKept) w->history.pop_front();
  }
  if (task->callback != nullptr) task->callback->Release();  // internal task with a query
  delete task;
}

// ---------------------------------------------------------------- ThreadSet

// Log lines show -1 from here on (-2 again once StopThreadSet clears the
// hooks); native gather lines go to the gather worker once it accepts posts
// (written where they come from until then).
ThreadSet::ThreadSet() {
  runtime::SetWorkerIndexProvider(IndexForLog);
  runtime::SetGatherPoster(PostGatherLine);
}

ThreadSet::~ThreadSet() {
  ThreadSet* self = this;
  g_thread_set.compare_exchange_strong(self, nullptr);
  stopping_.store(true, std::memory_order_release);
  WakeStartupWaiters();
  for (ScriptWorker* w : workers_) w->queue.Wake();
  for (ScriptWorker* w : workers_)
    if (w->thread.joinable()) w->thread.join();
  for (ScriptWorker* w : workers_) {
    for (ScriptTask* task : w->queue.TakeAll()) {
      if (task->callback != nullptr) task->callback->Release();
      delete task;
    }
    if (w->current_callback != nullptr) w->current_callback->Release();
    if (w->state != nullptr) lua_close(w->state);
    delete w;
  }
}

void ThreadSet::Start(int32_t count) {
  CreateScriptLocks();
  count = count < 0 ? 0 : count;
  starting_.store(count, std::memory_order_relaxed);
  workers_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    auto* w = new ScriptWorker;
    w->index = i;
    w->set = this;
    workers_.push_back(w);
  }
  {
    std::lock_guard<std::mutex> guard(turn_lock_);
    admitted_ = startup_concurrency_ > 0 ? startup_concurrency_ : std::max<int32_t>(1, UsableProcessors() - 1);
  }
  // Every worker exists before any thread (or poster) looks at the list.
  for (ScriptWorker* w : workers_) {
    w->thread = std::thread(WorkerMain, w);
    w->thread_id = w->thread.get_id();
  }
  if (count == 0) initialised_.store(true, std::memory_order_release);
  accepting_.store(true, std::memory_order_release);
}

void ThreadSet::Init(int32_t count, const std::function<void()>& pump) {
  Start(count);
  for (ScriptWorker* w : workers_) {
    std::unique_lock<std::mutex> guard(w->ready_lock);
    while (!w->ready) {
      if (!pump) {
        w->ready_cv.wait(guard);
        continue;
      }
      w->ready_cv.wait_for(guard, std::chrono::milliseconds(10));
      if (w->ready) break;
      guard.unlock();
      pump();
      guard.lock();
    }
  }
}

int32_t ThreadSet::Post(int32_t index, QueryCallback* callback, bool listening, bool internal, const char* code,
                        int32_t length) {
  if (!accepting() || index < 0 || index >= worker_count()) return 1;
  if (length < 0) return 1;
  std::string text;
  if (code != nullptr) text.assign(code, length == 0 ? std::strlen(code) : static_cast<size_t>(length));
  return Post(index, callback, listening, internal, std::move(text));
}

int32_t ThreadSet::Post(int32_t index, QueryCallback* callback, bool listening, bool internal, std::string&& code) {
  if (!accepting() || index < 0 || index >= worker_count()) return 1;
  if (!internal && callback == nullptr) qm::runtime::LogLine("callback is null");
  auto* task = new ScriptTask;
  task->listening = listening;
  task->internal = internal;
  task->code = std::move(code);
  if (callback != nullptr) callback->AddRef();
  task->callback = callback;
  workers_[index]->queue.Push(task);
  return 0;
}

void ThreadSet::Broadcast(const std::u16string& text) {
  if (!accepting() || worker_count() <= CALLBACK_THREAD) return;
  ScriptWorker* w = workers_[CALLBACK_THREAD];
  std::lock_guard<std::mutex> guard(broadcast_lock_);
  if (w->current_callback != nullptr) w->current_callback->Success(text);
}

bool ThreadSet::WaitReady(int32_t index) {
  if (!accepting()) return false;
  if (index < 0 || index >= worker_count()) return true;
  ScriptWorker* w = workers_[index];
  std::unique_lock<std::mutex> guard(w->ready_lock);
  w->ready_cv.wait(guard, [w] { return w->ready; });
  return true;
}

int32_t ThreadSet::CurrentThreadIndex() const {
  ScriptWorker* w = t_worker;
  if (w == nullptr || w->set != this) return -1;
  if (initialised()) return w->index;
  // Only the worker itself writes its flag: reading it here needs no lock.
  return w->ready ? w->index : -1;
}

void ThreadSet::Dump() const {
  char line[1024];
  qm::runtime::LogLine("ThreadSet::Dump()");
  for (ScriptWorker* w : workers_) {
    if (w->executing.load(std::memory_order_acquire))
      std::snprintf(line, sizeof line, "********thread index %d (executing)******", w->index);
    else
      std::snprintf(line, sizeof line, "------thread index %d (idle)---------", w->index);
    qm::runtime::LogLine(line);
    // The lock is held only for a push or a trim; never wait long for it
    // (this may run while the process is crashing).
    bool locked = w->history_lock.try_lock();
    for (int i = 0; !locked && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      locked = w->history_lock.try_lock();
    }
    if (locked) {
      for (const auto& code : w->history) qm::runtime::LogLine(code->c_str());
      w->history_lock.unlock();
    }
  }
  qm::runtime::LogLine("ThreadSet::Dump() done");
}

void StopThreadSet() {
  g_shutting_down.store(true, std::memory_order_release);
  ThreadSet* set = g_thread_set.exchange(nullptr, std::memory_order_acq_rel);
  runtime::SetWorkerIndexProvider(nullptr);
  runtime::SetGatherPoster(nullptr);
  if (set != nullptr) {
    set->WakeStartupWaiters();
    for (ScriptWorker* w : set->workers_) w->queue.Wake();
  }
}

void ResetShutdownForTesting() { g_shutting_down.store(false, std::memory_order_release); }

}  // namespace qm::scripthost
