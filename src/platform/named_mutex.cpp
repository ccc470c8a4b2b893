#include "platform/named_mutex.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool EnsurePrivateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  // A folder someone else made (or a link planted in /tmp) is not ours.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

std::string LockPath(std::string_view name) {
  std::string folder = UserRuntimeFolder();
  if (folder.empty()) return {};
  std::string clean;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    clean += ok ? c : '_';
  }
  if (clean.empty() || clean == "." || clean == "..") clean = "_";
  return folder + clean + ".lock";
}

}  // namespace

std::string UserRuntimeFolder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (xdg && *xdg == '/') {
    folder = std::string(xdg);
    if (folder.back() != '/') folder += '/';
    folder += "quillmarsh";
  } else {
    folder = "/tmp/quillmarsh-" + std::to_string(static_cast<unsigned long>(geteuid()));
  }
  if (!EnsurePrivateFolder(folder)) return {};
  return folder + "/";
}

NamedMutexResult CreateNamedMutex(std::string_view name, int* handle) {
  if (handle) *handle = -1;
  std::string path = LockPath(name);
  if (path.empty()) return NamedMutexResult::kFailed;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return NamedMutexResult::kFailed;
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? NamedMutexResult::kExists : NamedMutexResult::kFailed;
  }
  if (handle) {
    *handle = fd;
  } else {
    close(fd);
  }
  return NamedMutexResult::kCreated;
}

bool NamedMutexExists(std::string_view name) {
  int fd = -1;
  NamedMutexResult r = CreateNamedMutex(name, &fd);
  if (r == NamedMutexResult::kCreated) CloseNamedMutex(fd);
  return r == NamedMutexResult::kExists;
}

void CloseNamedMutex(int handle) {
  if (handle >= 0) close(handle);
}
