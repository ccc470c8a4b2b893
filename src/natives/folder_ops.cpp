/*
 * Copies, moves, removes and trashes file trees by walking them through directory descriptors with
 * openat, fstatat and unlinkat, never following a link below the starting point. CopyTree and
 * MoveTree first pick the target with PlaceTarget and reject a source that is the target or
 * contains it (CheckSourceAndTarget). CopyExact then opens both parent folders and recurses
 * through CopyEntryAt, which sends links, folders and regular files to their own copiers. Removal
 * recurses through RemoveEntryAt and RemoveFolderContent. Walk errors are errno values, turned
 * into the scripts' codes only by the public functions through FolderOpErrorFromErrno.
 */
#include "natives/folder_ops.h"
#include "natives/system_errors.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "natives/proc_table.h"
#include "platform/unique_fd.h"

namespace qm::natives {
namespace {

// Nesting limit for both recursive walks; a deeper tree fails with ENAMETOOLONG instead of growing
// the stack without bound.
constexpr int kMaxDepth = 512;

using Fd = platform::UniqueFd;

// Trailing slashes are dropped first: "a/b/" gives "b" and "a" gives "a", but "/" gives an empty
// name.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "a" gives ".", "/a" gives "/", and "/a/b/" gives "/a".
std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

int MakeFolders(const std::string& path) {
  std::string abs = AbsolutePath(path);
  // Makes each prefix in turn: for "/a/b" it makes "/a" at i 2, then "/a/b" at the end. EEXIST is
  // ignored at every step, so a file on the path shows up only as a later error.
  for (size_t i = 1; i <= abs.size(); ++i) {
    if (i == abs.size() || abs[i] == '/') {
      std::string part = abs.substr(0, i);
      if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    }
  }
  struct stat st;
  if (stat(abs.c_str(), &st) != 0) return errno;
  // A file standing at the final name passes the loop, so it is reported here as EEXIST.
  return S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

int CopyFileAt(int src_dir, const char* src_name, int dst_dir, const char* dst_name, mode_t mode) {
  // Callers pass only regular files; O_NOFOLLOW keeps a link put in their place from being read
  // through.
  Fd in(openat(src_dir, src_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return errno;
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int out_fd = openat(dst_dir, dst_name, flags, mode & 07777);
  // Retries only when the name is a regular file, after adding the owner's write bit.
  if (out_fd < 0 && errno == EACCES) {
    // A read-only file in the way: overwrite it all the same.
    struct stat st;
    if (fstatat(dst_dir, dst_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      fchmodat(dst_dir, dst_name, st.st_mode | S_IWUSR, 0);
      out_fd = openat(dst_dir, dst_name, flags, mode & 07777);
    }
  }
  // O_NOFOLLOW makes a link at the destination fail with ELOOP.
  if (out_fd < 0 && errno == ELOOP) {
    // A link stands where the file goes: replace the link, not its target.
    if (unlinkat(dst_dir, dst_name, 0) == 0) out_fd = openat(dst_dir, dst_name, flags, mode & 07777);
  }
  if (out_fd < 0) return errno;
  Fd out(out_fd);
  char buf[65536];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      // write may write fewer bytes than asked, so the loop resumes at off until the whole chunk
      // is written; EINTR repeats the same write.
      ssize_t w = write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      off += w;
    }
  }
  // openat applies mode only when it creates the file, and then masked by the umask; fchmod gives
  // an overwritten file the source's bits too.
  fchmod(out.get(), mode & 07777);
  return 0;
}

// A directory stream over a duplicate of the folder descriptor fd, so closing
// the stream leaves fd open; close-on-exec from the start. nullptr with errno
// set when it cannot be made.
DIR* OpenFolderStream(int fd) {
  // closedir closes only this duplicate, so the caller's Fd still owns fd.
  int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return nullptr;
  DIR* dir = fdopendir(dup_fd);
  if (!dir) {
    int err = errno;
    close(dup_fd);
    // close may change errno, so fdopendir's error is restored for the caller.
    errno = err;
  }
  return dir;
}

int CopyLinkAt(int src_dir, const char* src_name, int dst_dir, const char* dst_name) {
  char target[PATH_MAX];
  // One byte is kept free for the terminator written below.
  ssize_t n = readlinkat(src_dir, src_name, target, sizeof target - 1);
  if (n < 0) return errno;
  target[n] = '\0';
  struct stat st;
  if (fstatat(dst_dir, dst_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A folder at the destination is never replaced by a link; any other entry there is removed
    // first.
    if (S_ISDIR(st.st_mode)) return EEXIST;
    if (unlinkat(dst_dir, dst_name, 0) != 0) return errno;
  }
  return symlinkat(target, dst_dir, dst_name) == 0 ? 0 : errno;
}

int CopyEntryAt(int src_dir, const char* src_name, int dst_dir, const char* dst_name, int depth);

int CopyFolderAt(int src_dir, const char* src_name, int dst_dir, const char* dst_name, mode_t mode, int depth) {
  if (depth > kMaxDepth) return ENAMETOOLONG;
  // O_NOFOLLOW makes a source link fail here, though CopyEntryAt already sends links to
  // CopyLinkAt.
  Fd src(openat(src_dir, src_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src.valid()) return errno;
  // The owner's rwx bits are added so the entries can be created inside even when the source
  // folder is read-only. EEXIST merges into a folder already there.
  if (mkdirat(dst_dir, dst_name, (mode & 07777) | S_IRWXU) != 0 && errno != EEXIST) return errno;
  Fd dst(openat(dst_dir, dst_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A file or link at the destination name fails with ENOTDIR or ELOOP and is reported as EEXIST.
  if (!dst.valid()) return errno == ENOTDIR || errno == ELOOP ? EEXIST : errno;
  DIR* dir = OpenFolderStream(src.get());
  if (!dir) return errno;
  int rc = 0;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    rc = CopyEntryAt(src.get(), e->d_name, dst.get(), e->d_name, depth + 1);
    // Copying stops at the first entry that fails; entries already copied stay.
    if (rc != 0) break;
  }
  closedir(dir);
  return rc;
}

int CopyEntryAt(int src_dir, const char* src_name, int dst_dir, const char* dst_name, int depth) {
  struct stat st;
  // fstatat with AT_SYMLINK_NOFOLLOW describes a link itself, so links are copied as links.
  if (fstatat(src_dir, src_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return CopyLinkAt(src_dir, src_name, dst_dir, dst_name);
  if (S_ISDIR(st.st_mode)) return CopyFolderAt(src_dir, src_name, dst_dir, dst_name, st.st_mode, depth);
  if (S_ISREG(st.st_mode)) return CopyFileAt(src_dir, src_name, dst_dir, dst_name, st.st_mode);
  return 0;  // sockets, pipes and devices are not copied
}

int RemoveEntryAt(int dir_fd, const char* name, int depth);

int RemoveFolderContent(int fd, int depth) {
  DIR* dir = OpenFolderStream(fd);
  if (!dir) return errno;
  int rc = 0;
  // Names are gathered and the stream closed before any removal, so deleting entries does not
  // disturb readdir.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const auto& n : names) {
    int r = RemoveEntryAt(fd, n.c_str(), depth + 1);
    // Keeps removing after a failure and reports the first error.
    if (r != 0 && rc == 0) rc = r;
  }
  return rc;
}

int RemoveEntryAt(int dir_fd, const char* name, int depth) {
  if (depth > kMaxDepth) return ENAMETOOLONG;
  struct stat st;
  // A name that is already gone counts as removed, as in the unlink and rmdir below.
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  // Files and links are unlinked; a link's target is untouched.
  if (!S_ISDIR(st.st_mode)) return unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  int raw = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A folder we may not read: make it ours to read (its owner may do so).
  if (raw < 0 && errno == EACCES && fchmodat(dir_fd, name, st.st_mode | S_IRWXU, 0) == 0)
    raw = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return errno;
  Fd fd(raw);
  // Removing entries needs write permission on the folder, so the owner's rwx bits are added when
  // write is missing.
  if (!(st.st_mode & S_IWUSR)) fchmod(fd.get(), st.st_mode | S_IRWXU);
  int rc = RemoveFolderContent(fd.get(), depth);
  if (rc != 0) return rc;
  return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// Where a source goes for the shell-style placement rule.
std::string PlaceTarget(const std::string& from, const std::string& to) {
  struct stat st;
  // stat follows links, so a link to a folder also counts as a folder. Example: from "x/a.txt" and
  // an existing folder "/tmp" gives "/tmp/a.txt"; otherwise to itself, made absolute.
  if (stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return AbsolutePath(to) + "/" + BaseName(from);
  return AbsolutePath(to);
}

bool IsInside(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  // Compares text on a component boundary: "/a/b/c" is inside "/a/b", "/a/bc" is not, and a path
  // is not inside itself. Anything is inside "/".
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

std::string RealOrAbsolute(const std::string& path) {
  // With nullptr, realpath allocates the result, freed here. A path that does not exist falls back
  // to its absolute text.
  if (char* r = realpath(path.c_str(), nullptr)) {
    std::string out = r;
    free(r);
    return out;
  }
  return AbsolutePath(path);
}

// Checks the common faults of copy and move. 0 when the operation may go on.
int CheckSourceAndTarget(const std::string& from, const std::string& target) {
  struct stat st;
  // lstat, so a dangling link is still a valid source.
  if (lstat(from.c_str(), &st) != 0) return FolderOpErrorFromErrno(errno);
  // Compare with the parent folders resolved, the last name as written.
  std::string src = RealOrAbsolute(ParentOf(AbsolutePath(from))) + "/" + BaseName(from);
  std::string dst = RealOrAbsolute(ParentOf(target)) + "/" + BaseName(target);
  if (src == dst) return kOpSameFile;
  // Only a folder can contain its target.
  if (S_ISDIR(st.st_mode) && IsInside(dst, src)) return kOpDestSubtree;
  return 0;
}

std::string TrashFolder() {
  const char* data = getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME is used only when absolute. With HOME unset as well, the result is
  // "/.local/share/Trash".
  if (data && data[0] == '/') return std::string(data) + "/Trash";
  const char* home = getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/Trash";
}

std::string PercentEncodePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // Unsigned char keeps isalnum defined for bytes above 127. Each other byte becomes "%" and two
    // hex digits, so a space becomes "%20".
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// kOpUnknown is what the conversion falls back to for an errno it has no code for.
int FolderOpErrorFromErrno(int err) { return static_cast<int>(WindowsErrorFromErrno(err, false, kOpUnknown)); }

namespace {

// Copies from onto exactly target (merging into a folder already there).
int CopyExact(const std::string& from, const std::string& target) {
  const std::string parent = ParentOf(target);
  // Makes the target's missing parent folders before opening it.
  if (int rc = MakeFolders(parent)) return FolderOpErrorFromErrno(rc);
  Fd dst_dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dst_dir.valid()) return FolderOpErrorFromErrno(errno);
  std::string src_abs = AbsolutePath(from);
  Fd src_dir(open(ParentOf(src_abs).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src_dir.valid()) return FolderOpErrorFromErrno(errno);
  std::string src_name = BaseName(src_abs);
  std::string dst_name = BaseName(target);
  return FolderOpErrorFromErrno(CopyEntryAt(src_dir.get(), src_name.c_str(), dst_dir.get(), dst_name.c_str(), 0));
}

}  // namespace

int CopyTree(const std::string& from, const std::string& to) {
  // An empty path counts as a missing file.
  if (from.empty() || to.empty()) return kErrorFileNotFound;
  const std::string target = PlaceTarget(from, to);
  if (int rc = CheckSourceAndTarget(from, target)) return rc;
  return CopyExact(from, target);
}

int MoveTree(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return kErrorFileNotFound;
  const std::string target = PlaceTarget(from, to);
  if (int rc = CheckSourceAndTarget(from, target)) return rc;
  // rename does not make missing folders, so the target's parent is made first.
  if (int rc = MakeFolders(ParentOf(target))) return FolderOpErrorFromErrno(rc);
  const std::string src_abs = AbsolutePath(from);
  if (rename(src_abs.c_str(), target.c_str()) == 0) return kOpOk;
  int err = errno;
  // Only these failures fall back: EXDEV for another file system, ENOTEMPTY or EEXIST for a folder
  // onto a non-empty folder, EISDIR and ENOTDIR for a file and a folder meeting. Any other failure
  // is returned.
  if (err != EXDEV && err != ENOTEMPTY && err != EEXIST && err != EISDIR && err != ENOTDIR)
    return FolderOpErrorFromErrno(err);
  // Another file system, or a folder to merge into: copy, then remove.
  if (int rc = CopyExact(src_abs, target)) return rc;
  // The source is removed only after the whole copy succeeded; a failed copy leaves it in place.
  return RemoveTree(src_abs);
}

int RemoveTree(const std::string& path) {
  if (path.empty()) return kErrorFileNotFound;
  const std::string abs = AbsolutePath(path);
  // The root has no parent to remove it from and is refused.
  if (abs == "/") return kErrorAccessDenied;
  Fd parent(open(ParentOf(abs).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A missing parent means nothing is there, which counts as success.
  if (!parent.valid()) return errno == ENOENT ? kOpOk : FolderOpErrorFromErrno(errno);
  std::string name = BaseName(abs);
  return FolderOpErrorFromErrno(RemoveEntryAt(parent.get(), name.c_str(), 0));
}

bool IsProtectedFolder(const std::string& path, const std::vector<std::string>& extra_roots) {
  if (path.empty()) return true;
  const std::string abs = AbsolutePath(path);
  // Checked both as written and with links resolved, so a link to home is caught too.
  std::vector<std::string> forms{abs, RealOrAbsolute(abs)};
  std::vector<std::string> roots = extra_roots;
  if (const char* home = getenv("HOME"); home && home[0]) {
    roots.emplace_back(home);
  } else {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
      roots.emplace_back(found->pw_dir);
  }
  for (const auto& f : forms) {
    if (f == "/") return true;
    for (const auto& r : roots) {
      if (r.empty()) continue;
      for (const std::string& rf : {AbsolutePath(r), RealOrAbsolute(r)}) {
        // A path is protected when it equals a root or contains one. With HOME "/home/u", "/home"
        // and "/home/u" are protected but "/home/u/docs" is not.
        if (f == rf || IsInside(rf, f)) return true;
      }
    }
  }
  return false;
}

int MoveToTrash(const std::string& path) {
  if (path.empty()) return kErrorFileNotFound;
  const std::string abs = AbsolutePath(path);
  struct stat st;
  if (lstat(abs.c_str(), &st) != 0) return FolderOpErrorFromErrno(errno);
  const std::string trash = TrashFolder();
  if (int rc = MakeFolders(trash + "/files")) return FolderOpErrorFromErrno(rc);
  if (int rc = MakeFolders(trash + "/info")) return FolderOpErrorFromErrno(rc);
  // Refuses the trash folder itself and any folder that contains it.
  if (IsInside(RealOrAbsolute(trash), RealOrAbsolute(abs)) || RealOrAbsolute(trash) == RealOrAbsolute(abs))
    return kErrorAccessDenied;

  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  // Local time without a zone, the date form of the trashinfo record.
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm_now);
  const std::string info_text = "[Trash Info]\nPath=" + PercentEncodePath(abs) + "\nDeletionDate=" + stamp + "\n";

  const std::string base = BaseName(abs);
  for (int i = 1; i < 10000; ++i) {
    // Tries "a", then "a.2", "a.3" and so on, up to "a.9999".
    std::string name = i == 1 ? base : base + "." + std::to_string(i);
    std::string info_path = trash + "/info/" + name + ".trashinfo";
    // The info file is made first and exclusively: it reserves the name.
    int fd = open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return FolderOpErrorFromErrno(errno);
    }
    // A short write counts as a failure.
    bool written = write(fd, info_text.data(), info_text.size()) == static_cast<ssize_t>(info_text.size());
    close(fd);
    std::string dest = trash + "/files/" + name;
    struct stat dst_st;
    // A file already under this name in files/ means the name is taken: the reservation is dropped
    // and the next name tried.
    if (!written || lstat(dest.c_str(), &dst_st) == 0) {
      unlink(info_path.c_str());
      if (!written) return kOpUnknown;
      continue;
    }
    if (rename(abs.c_str(), dest.c_str()) == 0) return kOpOk;
    int err = errno;
    if (err == EXDEV) {
      int rc = CopyExact(abs, dest);
      // Across file systems the item is copied, then the source removed. If either step fails, the
      // partial copy and the record are removed.
      if (rc == 0) rc = RemoveTree(abs);
      if (rc == 0) return kOpOk;
      RemoveTree(dest);
      unlink(info_path.c_str());
      return rc;
    }
    unlink(info_path.c_str());
    return FolderOpErrorFromErrno(err);
  }
  // Every name up to 9999 was taken.
  return kErrorAlreadyExists;
}

}  // namespace qm::natives
