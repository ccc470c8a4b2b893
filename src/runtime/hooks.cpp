/*
 * Keeps each hook as an atomic function pointer that its setter stores and its caller loads once,
 * so a hook cleared on another thread after that load is still called through the copy already
 * taken. When a hook is absent, each caller falls back to a default: -2 for the worker index,
 * false from the gather poster, a log line for script errors and message boxes, 1920 x 1080 for
 * the screen, and nothing for crash memos. The client key and the folder overrides are strings, so
 * they sit behind mutexes instead. Default lines reach the log only once the log has installed its
 * writer.
 */
#include "runtime/hooks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/codepage.h"

namespace qm::runtime {

namespace {
std::atomic<int (*)()> g_worker_index{nullptr};
std::atomic<bool (*)(const char*)> g_gather_poster{nullptr};
std::atomic<void (*)(const char*, const char*)> g_script_error{nullptr};
std::atomic<void (*)(int, const char*)> g_crash_memo{nullptr};
std::atomic<int (*)(const char*, const char*, unsigned)> g_message_box{nullptr};
std::atomic<void (*)(int*, int*)> g_screen_size{nullptr};
std::atomic<void (*)(const char*)> g_log_observer{nullptr};
std::atomic<void (*)(const char*)> g_log_writer{nullptr};
std::mutex g_key_mutex;
std::mutex g_folder_mutex;  // the folder overrides
std::string g_resource_override;
std::string g_cache_override;
// A function-local static, so the key string is constructed on first use and not in
// namespace-scope initialization order.
std::string& ClientKeyStorage() {
  static std::string key;
  return key;
}

// A line of the hooks' own defaults, formatted into 1024 bytes as the log's
// lines are: to the log's writer once the log is open, else to the test
// observer alone, as a line written before the log opens.
void HookLogLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void HookLogLine(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // LogLine, which log.cpp installs as the writer, passes the line to the observer itself, so the
  // observer sees each default line once on either path.
  if (auto writer = g_log_writer.load())
    writer(buf);
  else
    ObserveLogLine(buf);
}
}  // namespace

void SetWorkerIndexProvider(int (*provider)()) { g_worker_index.store(provider); }

int CurrentWorkerIndex() {
  auto p = g_worker_index.load();
  // -2 marks a thread with no provider; a provider's own answer is passed through unchanged.
  return p ? p() : -2;
}

void SetGatherPoster(bool (*poster)(const char*)) { g_gather_poster.store(poster); }
bool HasGatherPoster() { return g_gather_poster.load() != nullptr; }

bool PostGatherScript(const char* script, bool* had_poster) {
  auto p = g_gather_poster.load();
  // Set before the call, so a false result can be told apart: refused by the poster, or no poster
  // loaded.
  if (had_poster) *had_poster = p != nullptr;
  return p ? p(script) : false;
}

void SetScriptErrorHook(void (*hook)(const char*, const char*)) { g_script_error.store(hook); }

void ReportScriptError(const char* info, const char* detail) {
  // Without a hook only detail reaches the log (an empty line when it is null); info is dropped.
  if (auto hook = g_script_error.load())
    hook(info, detail);
  else
    HookLogLine("%s", detail ? detail : "");
}

void SetCrashMemoHook(void (*hook)(int, const char*)) { g_crash_memo.store(hook); }

void SetCrashMemo(int index, const char* memo) {
  // Without a hook the memo is dropped; index is handed on unchecked.
  if (auto hook = g_crash_memo.load()) hook(index, memo);
}

void SetClientKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  ClientKeyStorage() = key;
}

std::string GetClientKey() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  return ClientKeyStorage();
}

void SetMessageBoxHook(int (*hook)(const char*, const char*, unsigned)) { g_message_box.store(hook); }

int ShowMessageBox(const char* text_gbk, const char* title_gbk, unsigned flags) {
  if (auto hook = g_message_box.load()) return hook(text_gbk, title_gbk, flags);
  const char* text = text_gbk ? text_gbk : "";
  const char* title = title_gbk ? title_gbk : "";
  // The default ignores flags, waits for nobody and always answers kIdOk.
  HookLogLine("message box [%s]: %s", title, text);
  // The log keeps the launcher's GBK; the terminal is UTF-8.
  std::fprintf(stderr, "[%s] %s\n", platform::cp::GbkToUtf8(title).c_str(), platform::cp::GbkToUtf8(text).c_str());
  return kIdOk;
}

void SetScreenSizeProvider(void (*provider)(int*, int*)) { g_screen_size.store(provider); }

void GetPrimaryScreenSize(int* width, int* height) {
  int w = 1920, h = 1080;
  // The provider may overwrite either default; null out pointers are skipped rather than written.
  if (auto p = g_screen_size.load()) p(&w, &h);
  if (width) *width = w;
  if (height) *height = h;
}

void SetLogObserverForTesting(void (*observer)(const char* line)) { g_log_observer.store(observer); }

void ObserveLogLine(const char* line) {
  if (auto observer = g_log_observer.load()) observer(line);
}

void SetLogWriter(void (*writer)(const char* line)) { g_log_writer.store(writer); }

void SetFolderOverridesForTesting(const std::string& resource_folder, const std::string& cache_folder) {
  // Both overrides change under one lock, so a reader never pairs a new resource folder with an
  // old cache folder.
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  g_resource_override = resource_folder;
  g_cache_override = cache_folder;
}

std::string ResourceFolderOverride() {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  return g_resource_override;
}

std::string CacheFolderOverride() {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  return g_cache_override;
}

}  // namespace qm::runtime
