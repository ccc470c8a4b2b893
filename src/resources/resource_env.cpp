/*
 * Gives the resource store the launcher's services. Paths go through the test folder overrides
 * when those are set, and through the app folders otherwise. Each log line goes to LogPrintf and
 * then to an optional observer. The launch state's archive path and revision are read and written
 * here. One mutex guards the overrides and the archive path, while the revision uses atomic access
 * instead.
 */
#include "resources/resource_env.h"

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <mutex>

#include "platform/path.h"
#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace qm::res {
namespace {

std::mutex g_mutex;  // the folder overrides and the launch state's archive path
std::string g_resource_override;
std::string g_cache_override;
std::atomic<void (*)(const char*)> g_log_observer{nullptr};

}  // namespace

void Log(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts lines longer than 1023 bytes, and the observer gets the same cut text.
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  LogPrintf("%s", line);
  // The observer is loaded once, so a SetLogObserver on another thread cannot swap it between the
  // test and the call.
  if (auto observer = g_log_observer.load()) observer(line);
}

void SetLogObserver(void (*observer)(const char* line)) { g_log_observer = observer; }

void ErrorBox(const char* text_utf8, const char* title_utf8) {
  ShowMessageBox(::Utf8ToGbk(text_utf8).c_str(), ::Utf8ToGbk(title_utf8).c_str(), kMbIconStop);
}

std::string ResourcePath(const std::string& rel) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The override is joined as is: an override "fix/" with "ui/a.png" gives "fix/ui/a.png".
    if (!g_resource_override.empty()) return g_resource_override + rel;
  }
  return GetAppFolders().ResourcePath(rel);
}

std::string CachePath(const std::string& rel) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_cache_override.empty()) return g_cache_override + rel;
  }
  return GetAppFolders().CachePath(rel);
}

std::string SystemPath(const std::string& gbk_path) { return ToSystemPath(gbk_path); }

bool FileExists(const std::string& gbk_path) { return qm_file_exists(gbk_path.c_str()); }

std::string Utf8ToGbk(std::string_view utf8) { return ::Utf8ToGbk(utf8); }

std::string UiArchivePath() {
  // The lock stops SetUiArchivePath from changing the string while it is copied out.
  std::lock_guard<std::mutex> lock(g_mutex);
  return GetLaunchState().ui_resource_path;
}

void SetUiArchivePath(const std::string& gbk_path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  GetLaunchState().ui_resource_path = gbk_path;
}

// The revision is read by other threads (hot patch, crash capture) while a
// worker may switch archives: it is written atomically.
void SetRevision(int32_t revision) {
  std::atomic_ref<int32_t>(GetLaunchState().revision).store(revision);
}

int32_t Revision() { return std::atomic_ref<int32_t>(GetLaunchState().revision).load(); }

void SetFolderOverrides(const std::string& resource_folder, const std::string& cache_folder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_resource_override = resource_folder;
  g_cache_override = cache_folder;
}

}  // namespace qm::res
