#include "natives/proc_table.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qm::natives {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX + 32];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string out(buf, static_cast<size_t>(n));
  // A program file replaced or removed while running.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (out.size() > kDeleted.size() && out.compare(out.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    out.resize(out.size() - kDeleted.size());
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Calls fn(pid) for the numeric entries of /proc until it returns false or
// max entries were seen.
template <typename Fn>
bool ForEachPid(size_t max, Fn fn) {
  std::unique_ptr<DIR, DirCloser> dir(opendir("/proc"));
  if (!dir) return false;
  size_t seen = 0;
  while (dirent* e = readdir(dir.get())) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (++seen > max) break;
    if (!fn(static_cast<pid_t>(pid))) break;
  }
  return true;
}

}  // namespace

std::string AbsolutePath(std::string_view path) {
  std::string full;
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

std::vector<pid_t> FindProcessesByPath(std::string_view path, bool break_on_first, size_t max_processes,
                                       bool* listed) {
  std::vector<pid_t> found;
  if (listed) *listed = true;
  if (path.empty()) return found;
  const std::string wanted = AbsolutePath(path);
  std::string resolved;
  if (char* r = realpath(wanted.c_str(), nullptr)) {
    resolved = r;
    free(r);
  }
  bool ok = ForEachPid(max_processes, [&](pid_t pid) {
    std::string exe = ReadLink("/proc/" + std::to_string(pid) + "/exe");
    if (exe.empty()) return true;
    if (EqualsIgnoringCase(exe, wanted) || (!resolved.empty() && EqualsIgnoringCase(exe, resolved))) {
      found.push_back(pid);
      if (break_on_first) return false;
    }
    return true;
  });
  if (listed) *listed = ok;
  return found;
}

bool ReadOwnMemory(uint64_t* working_set, uint64_t* private_bytes) {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return false;
  uint64_t rss = 0, anon = 0, swap = 0;
  bool have_rss = false;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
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
  if (!have_rss) return false;
  if (working_set) *working_set = rss;
  if (private_bytes) *private_bytes = anon + swap;
  return true;
}

}  // namespace qm::natives
