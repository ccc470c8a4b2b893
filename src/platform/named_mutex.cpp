#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qm::platform {

namespace {

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A folder only this user can enter: a real folder (stat'ed as `st`) owned by
// this user with mode 0700. `label` starts the problem text.
bool CheckPrivateFolder(const std::string& label, const struct stat& st, std::string* problem) {
  if (!S_ISDIR(st.st_mode)) {
    *problem = label + ": not a folder";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *problem = label + ": owned by user " + std::to_string(st.st_uid) + ", not by this user";
    return false;
  }
  if ((st.st_mode & 07777) != 0700) {
    *problem = label + ": mode " + ModeText(st.st_mode) + ", not 0700";
    return false;
  }
  return true;
}

// Our own folder inside a base: made 0700 when missing; when it exists it
// must be a real folder (not a link) of this user with mode 0700, since
// anything else may have been made or opened by someone else.
bool EnsurePrivateFolder(const std::string& path, std::string* problem) {
  if (mkdir(path.c_str(), 0700) == 0) {
    // The umask may have taken bits away.
    if (chmod(path.c_str(), 0700) != 0) {
      *problem = path + ": cannot set mode 0700: " + std::strerror(errno);
      return false;
    }
  } else if (errno != EEXIST) {
    *problem = path + ": cannot be created: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    *problem = path + ": " + std::strerror(errno);
    return false;
  }
  return CheckPrivateFolder(path, st, problem);
}

// XDG_RUNTIME_DIR as the base-directory rules require it: a folder owned by
// this user that only this user can enter (mode 0700).
bool CheckXdgRuntimeDir(const std::string& path, std::string* problem) {
  const std::string label = "XDG_RUNTIME_DIR " + path;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *problem = label + ": " + std::strerror(errno);
    return false;
  }
  return CheckPrivateFolder(label, st, problem);
}

// The user's cache folder: $XDG_CACHE_HOME when absolute, else $HOME/.cache
// (the password database's home without HOME); made like mkdir -p, new
// levels 0700. Refused when others may write into it.
bool UserCacheBase(std::string* base, std::string* problem) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') {
    *base = cache;
  } else {
    const char* home = std::getenv("HOME");
    std::string home_text = home && *home == '/' ? home : "";
    if (home_text.empty()) {
      if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/') home_text = pw->pw_dir;
    }
    if (home_text.empty()) {
      *problem = "no XDG_RUNTIME_DIR and no home folder";
      return false;
    }
    *base = home_text + "/.cache";
  }
  while (base->size() > 1 && base->back() == '/') base->pop_back();
  for (size_t i = 1; i <= base->size(); ++i) {
    if (i == base->size() || (*base)[i] == '/') {
      std::string part = base->substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        *problem = part + ": cannot be created: " + std::strerror(errno);
        return false;
      }
    }
  }
  struct stat st {};
  if (stat(base->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *problem = *base + ": not a folder";
    return false;
  }
  if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & S_IWOTH) != 0) {
    *problem = *base + ": others may write into it (owner " + std::to_string(st.st_uid) + ", mode " +
               ModeText(st.st_mode) + ")";
    return false;
  }
  return true;
}

std::string LockPath(std::string_view name) {
  std::string folder = UserRuntimeFolder();
  if (folder.empty()) return {};
  std::string clean;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    clean += ok ? c : '_';
  }
  if (clean.empty() || clean == "." || clean == "..") clean.assign(1, '_');
  return folder + clean + ".lock";
}

}  // namespace

RuntimeFolderCheck CheckUserRuntimeFolder() {
  RuntimeFolderCheck result;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (xdg && *xdg == '/') {
    std::string base = xdg;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (!CheckXdgRuntimeDir(base, &result.problem)) return result;
    folder = (base == "/" ? "" : base) + "/quillmarsh";
  } else {
    // Without it (a relative value counts as none): a private folder in the
    // user's own cache folder, never a name under /tmp that anyone can take
    // first.
    std::string base;
    if (!UserCacheBase(&base, &result.problem)) return result;
    folder = base + "/quillmarsh-runtime";
    result.fallback = true;
  }
  if (!EnsurePrivateFolder(folder, &result.problem)) return result;
  result.folder = folder + "/";
  return result;
}

std::string UserRuntimeFolder() { return CheckUserRuntimeFolder().folder; }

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

}  // namespace qm::platform
