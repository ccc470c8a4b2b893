/*
 * Finds and deletes files larger than kLargeCacheFile in the driver's per-user shader cache,
 * logging each find and each deletion. Listing and deleting both move through directory
 * descriptors that refuse symbolic links. Deletion walks the path again and rechecks the file, so
 * a path changed since the listing is not followed. ClearDxCacheFolder catches standard exceptions
 * and only logs them.
 */
#include "hardware/shader_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "hardware/hw_base.h"
#include "platform/codepage.h"
#include "runtime/exports_runtime.h"
#include "runtime/log.h"

namespace qm::hardware {
namespace {

constexpr int kMaxDepth = 64;

// Owns dirfd: it is closed on every path, by closedir or directly when fdopendir fails. Folders
// deeper than kMaxDepth are skipped without notice.
void Walk(int dirfd, const std::string& prefix, std::vector<std::string>& list, int depth) {
  if (depth > kMaxDepth) return;
  DIR* d = fdopendir(dirfd);
  if (!d) {
    close(dirfd);
    return;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link describe itself, so links are neither entered nor listed.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) Walk(sub, rel, list, depth + 1);
    } else if (S_ISREG(st.st_mode) && st.st_size > kLargeCacheFile) {
      list.push_back(rel);
      char size[64];
      // Size in GiB with six decimals, e.g. 3.5 GiB prints "3.500000".
      std::snprintf(size, sizeof size, "%f", static_cast<double>(st.st_size) / 1073741824.0);
      std::u16string line =
          u"large file founded: " + platform::cp::Utf8ToUtf16(name) + u" size: " + platform::cp::Utf8ToUtf16(size);
      qm::runtime::LogWideLine(line.c_str());
    }
  }
  closedir(d);  // closes dirfd too
}

}  // namespace

std::string GetDxCacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Only absolute values count; a relative XDG_CACHE_HOME falls through to HOME.
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/nvidia/GLCache";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/nvidia/GLCache";
  return {};
}

void FindLargeFiles(const std::string& folder, std::vector<std::string>& list) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  Walk(fd, "", list, 0);
}

bool DeleteLargeFile(const std::string& folder, const std::string& relative) {
  std::string full = folder + "/" + relative;
  bool deleted = false;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  size_t start = 0;
  // Each folder in `relative` is opened from its parent's descriptor with O_NOFOLLOW. A missing
  // folder or a link makes openat fail, fd becomes -1, and the loop ends with nothing deleted,
  // which is logged as a failure.
  while (fd >= 0) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) {
      std::string name = relative.substr(start);
      struct stat st;
      // Checked again because the file may have changed since FindLargeFiles listed it.
      if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_size > kLargeCacheFile) {
        deleted = unlinkat(fd, name.c_str(), 0) == 0;
      }
      break;
    }
    std::string part = relative.substr(start, slash - start);
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
    start = slash + 1;
  }
  if (fd >= 0) close(fd);
  qm::runtime::LogWideLine(
      ((deleted ? u"delete file: " : u"fail to delete file: ") + platform::cp::Utf8ToUtf16(full)).c_str());
  return deleted;
}

void ClearDxCacheFolder() {
  try {
    std::string folder = GetDxCacheFolder();
    if (folder.empty()) return;
    struct stat st;
    // Uses lstat, so a cache folder that is itself a symbolic link is left alone.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::vector<std::string> list;
    FindLargeFiles(folder, list);
    for (const std::string& rel : list) DeleteLargeFile(folder, rel);
  } catch (const std::exception& e) {
    qm::runtime::LogLine((std::string("Error: ") + e.what()).c_str());
  }
}

}  // namespace qm::hardware
