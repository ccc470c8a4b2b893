/*
 * Turns paths into absolute form by text alone and finds processes through the platform process
 * table by comparing each one's executable path without regard to ASCII case. It also reads the
 * launcher's own memory figures from /proc/self/status.
 */
#include "natives/proc_table.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/process_table.h"

namespace qm::natives {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string AbsolutePath(std::string_view path) {
  std::string full;
  // A relative path is joined to the working folder. If getcwd fails the path is joined to "/"
  // instead.
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) full = cwd;
    full.push_back('/');
  }
  full.append(path);
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // ".." drops the last kept part; above the root it is ignored, so "/../x" gives "/x". With
    // "/home/u" as the working folder, "a/../b//./c" gives "/home/u/b/c".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

std::vector<pid_t> FindProcessesByPath(std::string_view path, bool break_on_first, size_t max_processes, bool* listed) {
  std::vector<pid_t> found;
  // *listed is true for an empty path, which is not looked up.
  if (listed) *listed = true;
  if (path.empty()) return found;
  const std::string wanted = AbsolutePath(path);
  std::string resolved;
  // An empty resolved form, when realpath fails, is not compared.
  if (char* r = realpath(wanted.c_str(), nullptr)) {
    resolved = r;
    free(r);
  }
  bool ok = platform::ForEachProcess(max_processes, [&](pid_t pid) {
    std::string exe = platform::ProcessExecutable(pid);
    if (exe.empty()) return true;
    if (EqualsIgnoringCase(exe, wanted) || (!resolved.empty() && EqualsIgnoringCase(exe, resolved))) {
      found.push_back(pid);
      // Returning false stops ForEachProcess after the first match.
      if (break_on_first) return false;
    }
    return true;
  });
  if (listed) *listed = ok;
  return found;
}

bool ReadOwnMemory(uint64_t* working_set, uint64_t* private_bytes) {
  // The "e" mode flag opens the file close-on-exec.
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return false;
  uint64_t rss = 0, anon = 0, swap = 0;
  bool have_rss = false;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    // Figures are in kB and scaled to bytes; a missing RssAnon or VmSwap line counts as 0.
    if (sscanf(line, "VmRSS: %llu kB", &kb) == 1) {
      rss = kb * 1024;
      have_rss = true;
    } else if (sscanf(line, "RssAnon: %llu kB", &kb) == 1) {
      anon = kb * 1024;
    } else if (sscanf(line, "VmSwap: %llu kB", &kb) == 1) {
      swap = kb * 1024;
    }
  }
  fclose(f);
  // Without a VmRSS line nothing is written and the call fails.
  if (!have_rss) return false;
  if (working_set) *working_set = rss;
  // Private bytes are resident anonymous memory plus swapped memory.
  if (private_bytes) *private_bytes = anon + swap;
  return true;
}

}  // namespace qm::natives
