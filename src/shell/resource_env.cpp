/*
 * Holds process-wide resource settings behind one mutex: folder overrides, the UI archive path and
 * a revision number. It builds resource and cache paths from them. A path is the override folder,
 * or a fixed relative default when the override is empty, joined directly to the relative part, so
 * an override needs its own trailing separator. Log prints each formatted line to stderr and hands
 * it to an optional observer kept in an atomic.
 */
#include "shell/resource_env.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <mutex>

namespace qm::res {
namespace {

std::mutex g_mutex;
std::string g_resource_override;
std::string g_cache_override;
std::string g_archive_path;
int32_t g_revision = 0;
std::atomic<void (*)(const char*)> g_log_observer{nullptr};

std::string FolderOrDefault(const std::string& over, const char* fallback) {
  if (!over.empty()) return over;
  return fallback;
}

}  // namespace

void Log(const char* fmt, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  // Lines longer than 2047 bytes are cut, and vsnprintf always ends the buffer with a NUL.
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s\n", line);
  if (auto observer = g_log_observer.load()) observer(line);
}

void SetLogObserver(void (*observer)(const char* line)) { g_log_observer = observer; }

void ErrorBox(const char* text_utf8, const char* title_utf8) {
  fprintf(stderr, "[%s] %s\n", title_utf8, text_utf8);
}

std::string ResourcePath(const std::string& rel) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return FolderOrDefault(g_resource_override, "../../") + rel;
}

std::string CachePath(const std::string& rel) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return FolderOrDefault(g_cache_override, "cache/") + rel;
}

std::string SystemPath(const std::string& gbk_path) {
  // Only separators change, e.g. ui\bg.png becomes ui/bg.png; every other byte passes through as
  // it is.
  std::string out = gbk_path;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool FileExists(const std::string& gbk_path) {
  struct stat st;
  // A directory, or a path stat cannot reach, counts as missing.
  return stat(SystemPath(gbk_path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Utf8ToGbk(std::string_view utf8) { return std::string(utf8); }

std::string UiArchivePath() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_archive_path;
}

void SetUiArchivePath(const std::string& gbk_path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_archive_path = gbk_path;
}

void SetRevision(int32_t revision) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_revision = revision;
}

int32_t Revision() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_revision;
}

void SetFolderOverrides(const std::string& resource_folder, const std::string& cache_folder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_resource_override = resource_folder;
  g_cache_override = cache_folder;
}

}  // namespace qm::res
