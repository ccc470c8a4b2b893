// The system-named file functions: find-file, file attributes and moves,
// full and canonical paths, shell folders and the module's file name. Paths
// arrive as GBK texts in the launcher's shape and go through ToSystemPath;
// paths handed back come through FromSystemPath.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "natives/exports_win32_files.h"
#include "natives/win32_system.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/process_table.h"
#include "platform/readonly.h"
#include "platform/regular_file.h"
#include "runtime/export_guard.h"
#include "runtime/text.h"

// The find record, in the system's layout.
struct WIN32_FIND_DATAA {
  // Holds the kAttr bits that AttributesOf builds.
  uint32_t attributes;
  FILETIME creation;
  FILETIME access;
  FILETIME write;
  // size_high and size_low split a 64-bit size into two 32-bit halves; FillFindData sets them only
  // for regular files.
  uint32_t size_high;
  uint32_t size_low;
  uint32_t reserved0;
  uint32_t reserved1;
  // The GBK name, NUL-terminated and cut to 259 bytes by FillFindData; short_name and the reserved
  // fields stay zero from its memset.
  char name[260];
  char short_name[14];
};
namespace qm::natives {

// The scripts' FFI reads the record at fixed offsets, so any field change that moves its 320-byte
// size stops the build here.
static_assert(sizeof(WIN32_FIND_DATAA) == 320, "find record layout");

}  // namespace qm::natives

using namespace qm::natives;
using namespace qm::natives::win32;

namespace qm::natives {

namespace {

// The shell folder answers as COM results.
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057u);
constexpr int32_t kNotFound = static_cast<int32_t>(0x80070002u);

constexpr uint32_t kAttrReadOnly = 0x1;
constexpr uint32_t kAttrHidden = 0x2;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrReparsePoint = 0x400;
// Every bit set; GetFileAttributesA returns it for every failure.
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;

// Only these three MoveFileExA flag bits are read; all other bits are ignored.
constexpr uint32_t kMoveReplaceExisting = 0x1;
constexpr uint32_t kMoveCopyAllowed = 0x2;
constexpr uint32_t kMoveWriteThrough = 0x8;

// Position of the last path separator of a GBK text ('\' or '/'), skipping
// the second byte of double-byte characters (it can be 0x5C); npos if none.
size_t LastSeparator(std::string_view gbk) {
  // A byte from 0x81 to 0xFE starts a two-byte character, and its second byte is skipped even when
  // it is 0x5C. A lead byte at the very end counts as one byte on its own.
  size_t last = std::string_view::npos;
  for (size_t i = 0; i < gbk.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(gbk[i]);
    if (c >= 0x81 && c <= 0xFE && i + 1 < gbk.size()) {
      ++i;
      continue;
    }
    if (c == '\\' || c == '/') last = i;
  }
  return last;
}

// The components of a GBK path split at real separators.
std::vector<std::string> SplitGbk(std::string_view gbk) {
  // Starts with one empty part, so a leading separator yields an empty first part and a trailing
  // one an empty last part: "a\b\" gives "a", "b", "". Callers use that empty last part to detect
  // a trailing separator.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < gbk.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(gbk[i]);
    if (c >= 0x81 && c <= 0xFE && i + 1 < gbk.size()) {
      parts.back().push_back(gbk[i]);
      parts.back().push_back(gbk[++i]);
    } else if (c == '\\' || c == '/') {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(c));
    }
  }
  return parts;
}

// Windows wildcard match ('*', '?'), ignoring ASCII case.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Greedy match with backtracking. star remembers the last '*' and mark the name position where
  // it began. On a mismatch that star absorbs one more name character and matching resumes just
  // after it. "*.*" matches every name, even one with no dot, and trailing '*'s match nothing.
  // Example: "a*c" against "abbc" backtracks twice before the final 'c' matches.
  if (pattern == "*" || pattern == "*.*") return true;
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Only the owner's write bit decides read-only. A leading dot makes a name hidden, except "." (the
// size test) and "..".
uint32_t AttributesOf(const struct stat& st, std::string_view name) {
  uint32_t a = 0;
  if (S_ISLNK(st.st_mode)) {
    // Links are never followed by the scripts' walks: shown as reparse
    // points, never as folders.
    a |= kAttrReparsePoint;
  } else if (S_ISDIR(st.st_mode)) {
    a |= kAttrDirectory;
  } else {
    a |= kAttrArchive;
  }
  if (!(st.st_mode & S_IWUSR)) a |= kAttrReadOnly;
  if (name.size() > 1 && name[0] == '.' && name != "..") a |= kAttrHidden;
  return a;
}

// The record is zeroed first. If lstat fails the stat is zeroed too, so the entry shows zero times
// and size, with the archive and read-only bits. The status-change time stands as creation time,
// and only regular files report a size.
void FillFindData(const std::string& folder, const std::string& name, WIN32_FIND_DATAA* data) {
  std::memset(data, 0, sizeof *data);
  struct stat st {};
  if (lstat((folder + name).c_str(), &st) != 0) std::memset(&st, 0, sizeof st);
  data->attributes = AttributesOf(st, name);
  data->creation = FileTimeOf(st.st_ctim);
  data->access = FileTimeOf(st.st_atim);
  data->write = FileTimeOf(st.st_mtim);
  uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  data->size_high = static_cast<uint32_t>(size >> 32);
  data->size_low = static_cast<uint32_t>(size & 0xFFFFFFFFu);
  std::string gbk = platform::cp::Utf8ToGbk(name);
  if (gbk.size() > sizeof data->name - 1) gbk.resize(sizeof data->name - 1);
  std::memcpy(data->name, gbk.c_str(), gbk.size() + 1);
}

}  // namespace

}  // namespace qm::natives

// Splits the GBK text at its last real separator into folder and pattern; a bare pattern is looked
// up in "./". A pattern with no '*' or '?' is checked with lstat and yields that one name as
// given. A wildcard lists the folder and matches the GBK form of each entry. "." and ".." come
// first in that order, and the rest keep readdir's order. The first record is filled here, and
// next points at the second.
void* FindFirstFileA(const char* name, WIN32_FIND_DATAA* data) {
  return qm::runtime::ExportBarrier<void*>(
      kInvalidHandle,
      [&]() -> void* {
        if (!name || !data || !*name) {
          SetError(kErrorInvalidParameter);
          return kInvalidHandle;
        }
        std::string_view text(name);
        size_t sep = qm::natives::LastSeparator(text);
        std::string folder = sep == std::string_view::npos ? std::string() : std::string(text.substr(0, sep + 1));
        std::string pattern_gbk = std::string(sep == std::string_view::npos ? text : text.substr(sep + 1));
        std::string sys_folder = folder.empty() ? std::string("./") : qm::platform::ToSystemPath(folder);
        // Keeps folder plus name a valid path when the shaped folder lacks a trailing '/'.
        if (sys_folder.empty() || sys_folder.back() != '/') sys_folder.push_back('/');
        std::string pattern = qm::platform::cp::GbkToUtf8(pattern_gbk);
        // A name that ends in a separator leaves an empty pattern, which is reported as file not
        // found.
        if (pattern.empty()) {
          SetError(kErrorFileNotFound);
          return kInvalidHandle;
        }
        auto state = std::make_shared<FindState>();
        state->folder = sys_folder;
        if (pattern.find_first_of("*?") == std::string::npos) {
          struct stat st;
          if (lstat((sys_folder + pattern).c_str(), &st) != 0) {
            SetError(WindowsErrorFromErrno(errno));
            return kInvalidHandle;
          }
          state->names.push_back(pattern);
        } else {
          DIR* d = opendir(sys_folder.c_str());
          if (!d) {
            SetError(WindowsErrorFromErrno(errno, true));
            return kInvalidHandle;
          }
          std::vector<std::string> rest;
          bool dot = false, dotdot = false;
          while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (!qm::natives::WildcardMatch(pattern, qm::platform::cp::Utf8ToGbk(n))) continue;
            if (n == ".")
              dot = true;
            else if (n == "..")
              dotdot = true;
            else
              rest.push_back(n);
          }
          closedir(d);
          if (dot) state->names.push_back(".");
          if (dotdot) state->names.push_back("..");
          state->names.insert(state->names.end(), rest.begin(), rest.end());
          if (state->names.empty()) {
            SetError(kErrorFileNotFound);
            return kInvalidHandle;
          }
        }
        qm::natives::FillFindData(state->folder, state->names[0], data);
        state->next = 1;
        // The handle table owns the find state from here; FindNextFileA and FindClose reach it
        // through FindHandle.
        return AddHandle(HandleEntry{state, nullptr});
      },
      [&] { SetError(kErrorInvalidParameter); });
}

// The list of names was fixed by FindFirstFileA, so later changes in the folder are not seen. A
// name deleted since then is filled from a zeroed stat. Once every name is returned, 0 comes back
// with the no-more-files error.
int32_t FindNextFileA(void* find, WIN32_FIND_DATAA* data) {
  return qm::runtime::ExportBarrier<int32_t>(
      0,
      [&]() -> int32_t {
        std::shared_ptr<FindState> state = FindHandle(find);
        if (!state || !data) {
          SetError(kErrorInvalidHandle);
          return 0;
        }
        if (state->next >= state->names.size()) {
          SetError(kErrorNoMoreFiles);
          return 0;
        }
        qm::natives::FillFindData(state->folder, state->names[state->next++], data);
        return 1;
      },
      [&] { SetError(kErrorInvalidParameter); });
}

int32_t FindClose(void* find) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    // A handle that does not carry find state is refused here even if the table knows it; only
    // then is the entry removed.
    if (!FindHandle(find)) {
      SetError(kErrorInvalidHandle);
      return 0;
    }
    RemoveHandle(find);
    return 1;
  });
}

// Uses lstat, so a link reports as a reparse point instead of taking its target's attributes.
// Trailing slashes are trimmed before the base name is taken, so "/x/.cache/" counts as hidden,
// while "/" yields an empty name.
uint32_t GetFileAttributesA(const char* name) {
  return qm::runtime::ExportBarrier<uint32_t>(
      qm::natives::kInvalidAttributes,
      [&]() -> uint32_t {
        if (!name || !*name) {
          SetError(kErrorInvalidParameter);
          return qm::natives::kInvalidAttributes;
        }
        std::string sys = qm::platform::ToSystemPath(name);
        struct stat st;
        if (lstat(sys.c_str(), &st) != 0) {
          SetError(WindowsErrorFromErrno(errno));
          return qm::natives::kInvalidAttributes;
        }
        std::string base = sys;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        size_t slash = base.rfind('/');
        return qm::natives::AttributesOf(st, slash == std::string::npos ? base : base.substr(slash + 1));
      },
      [&] { SetError(kErrorInvalidParameter); });
}

// The source must exist (a link is moved as a link). An existing target needs the replace flag and
// may not be a folder or a read-only file. Only then does rename run, which replaces the target in
// one step within a file system.
int32_t MoveFileExA(const char* existing, const char* target, uint32_t flags) {
  return qm::runtime::ExportBarrier<int32_t>(
      0,
      [&]() -> int32_t {
        if (!existing || !target || !*existing || !*target) {
          SetError(kErrorInvalidParameter);
          return 0;
        }
        std::string from = qm::platform::ToSystemPath(existing), to = qm::platform::ToSystemPath(target);
        struct stat src {
        }, dst{};
        if (lstat(from.c_str(), &src) != 0) {
          SetError(WindowsErrorFromErrno(errno));
          return 0;
        }
        if (lstat(to.c_str(), &dst) == 0) {
          if (!(flags & qm::natives::kMoveReplaceExisting)) {
            SetError(kErrorAlreadyExists);
            return 0;
          }
          // A folder is never replaced, nor a file carrying the read-only
          // attribute (it must be cleared first, as elsewhere).
          if (S_ISDIR(dst.st_mode) || (!S_ISLNK(dst.st_mode) && qm::platform::IsReadOnlySystemPath(to.c_str()))) {
            SetError(kErrorAccessDenied);
            return 0;
          }
        }
        if (rename(from.c_str(), to.c_str()) != 0) {
          int err = errno;
          // Only a cross-device failure on a regular file with the copy flag falls back to
          // copying; every other failure is reported.
          if (err != EXDEV || !(flags & qm::natives::kMoveCopyAllowed) || !S_ISREG(src.st_mode)) {
            SetError(WindowsErrorFromErrno(err));
            return 0;
          }
          // Another file system: copy beside the target, then put it in place.
          std::string tmp = to + ".qmmove" + std::to_string(getpid());
          // Neither side through a link, and only regular files.
          int in = qm::platform::OpenRegularFileForRead(from.c_str(), /*follow_links=*/false);
          int out = in < 0 ? -1
                           : qm::platform::OpenRegularFileAt(
                                 AT_FDCWD, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, src.st_mode & 07777);
          bool ok = in >= 0 && out >= 0;
          char buf[65536];
          while (ok) {
            ssize_t n = read(in, buf, sizeof buf);
            if (n == 0) break;
            // A short write counts as failure, the same as an error.
            if (n < 0 || write(out, buf, static_cast<size_t>(n)) != n) ok = false;
          }
          if (ok && (flags & qm::natives::kMoveWriteThrough)) ok = fsync(out) == 0;
          // errno is taken before the closes so their errors cannot replace it; when it is 0, EIO
          // is reported instead.
          err = errno;
          if (in >= 0) close(in);
          if (out >= 0 && close(out) != 0) ok = false;
          if (ok && rename(tmp.c_str(), to.c_str()) != 0) ok = false;
          if (!ok) {
            unlink(tmp.c_str());
            SetError(WindowsErrorFromErrno(err ? err : EIO));
            return 0;
          }
          // The source is removed only after the copy is in place. The unlink result is not
          // checked, so the call still returns 1 if the source remains.
          unlink(from.c_str());
        }
        // With write-through, the target's parent folder is synced as well so the new entry itself
        // reaches the disk. If that folder cannot be opened, the step is skipped.
        if (flags & qm::natives::kMoveWriteThrough) {
          size_t slash = to.rfind('/');
          std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
          int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (fd >= 0) {
            fsync(fd);
            close(fd);
          }
        }
        return 1;
      },
      [&] { SetError(kErrorInvalidParameter); });
}

namespace qm::natives {
namespace {

// The work of GetFullPathNameA: a relative name is taken against the current
// folder in the launcher's shape.
uint32_t FullPathName(const char* name, uint32_t size, char* buffer, char** file_part) {
  if (!name || !*name) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
  std::string text(name);
  std::string root;
  std::string rest;
  // "c:x" gets the root "C:\" with the drive letter upper-cased. Two leading separators give the
  // "\\" root, one gives "\", and any other text is joined to the current folder and worked out
  // again.
  bool drive = text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
  if (drive) {
    root = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])))) + ":\\";
    rest = text.substr(2);
  } else if (text.size() >= 2 && (text[0] == '\\' || text[0] == '/') && (text[1] == '\\' || text[1] == '/')) {
    root = "\\\\";
    rest = text.substr(2);
  } else if (text[0] == '\\' || text[0] == '/') {
    root = "\\";
    rest = text.substr(1);
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      SetError(kErrorPathNotFound);
      return 0;
    }
    std::string base = qm::platform::FromSystemPath(cwd);
    if (base.empty() || base.back() != '\\') base.push_back('\\');
    // The current folder's own root and components, then the relative text.
    return FullPathName((base + text).c_str(), size, buffer, file_part);
  }
  // Empty and "." components are dropped, and ".." removes the last kept one but never goes above
  // the root. Example: "C:\a\.\b\..\c\" becomes "C:\a\c\", keeping the trailing separator.
  std::vector<std::string> parts = qm::natives::SplitGbk(rest);
  bool trailing = !rest.empty() && parts.back().empty();
  std::vector<std::string> kept;
  for (const std::string& p : parts) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(p);
  }
  std::string full = root;
  for (size_t i = 0; i < kept.size(); ++i) full += (i ? "\\" : "") + kept[i];
  if (trailing && !kept.empty()) full += "\\";
  // The launcher's own shape of the place: a system path inside a drive's
  // folder comes back as that drive.
  if (root == "\\") {
    std::string shaped = qm::platform::FromSystemPath(qm::platform::ToSystemPath(full));
    if (!shaped.empty()) full = shaped;
  }
  // When the buffer is null or too small, nothing is written and the size needed including the NUL
  // comes back. On success the length without the NUL is returned. Example: "C:\a" needs size 5,
  // so size 4 returns 5.
  if (full.size() + 1 > size || !buffer) {
    return static_cast<uint32_t>(full.size() + 1);
  }
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  if (file_part) {
    // file_part points into buffer at the last component, or is null when the result ends in a
    // separator or has none.
    size_t sep = qm::natives::LastSeparator(full);
    *file_part = (sep == std::string::npos || sep + 1 >= full.size()) ? nullptr : buffer + sep + 1;
  }
  return static_cast<uint32_t>(full.size());
}

}  // namespace
}  // namespace qm::natives

uint32_t GetFullPathNameA(const char* name, uint32_t size, char* buffer, char** file_part) {
  return qm::runtime::ExportBarrier<uint32_t>(
      0, [&]() -> uint32_t { return qm::natives::FullPathName(name, size, buffer, file_part); },
      [&] { SetError(kErrorInvalidParameter); });
}

// owner, token and flags are not read, and only the low byte of folder picks the place.
// System-wide folders have fixed shapes. User folders come from HOME and the XDG variables, are
// shaped through FromSystemPath, and lose trailing backslashes. An unknown id gives kInvalidArg.
int32_t SHGetFolderPathA(void* owner, int32_t folder, void* token, uint32_t flags, char* path) {
  return qm::runtime::ExportBarrier<int32_t>(qm::natives::kInvalidArg, [&]() -> int32_t {
    if (!path) return qm::natives::kInvalidArg;
    auto env = [](const char* n) -> std::string {
      const char* v = getenv(n);
      return v && *v ? v : "";
    };
    std::string home = env("HOME");
    // The XDG variable is used when it is non-empty; otherwise HOME plus the fallback. With HOME
    // unset the fallback alone is relative, and the check below turns it into kNotFound.
    auto xdg = [&](const char* n, const char* fallback) {
      std::string v = env(n);
      return v.empty() ? home + fallback : v;
    };
    std::string sys;
    std::string shaped;
    switch (folder & 0xFF) {
      case 0x00:  // desktop
      case 0x10:  // desktop folder
        sys = home + "/Desktop";
        break;
      case 0x05:  // documents
        sys = home + "/Documents";
        break;
      case 0x02:  // the user's start-menu programs: the desktop menu's entries
        sys = xdg("XDG_DATA_HOME", "/.local/share") + "/applications";
        break;
      case 0x17:  // the common start-menu programs
        shaped = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
        break;
      case 0x19:  // the common desktop
        shaped = "C:\\Users\\Public\\Desktop";
        break;
      case 0x1a:  // roaming application data
        sys = xdg("XDG_CONFIG_HOME", "/.config");
        break;
      case 0x1c:  // local application data
        sys = xdg("XDG_DATA_HOME", "/.local/share");
        break;
      case 0x28:  // the user's profile
        sys = home;
        break;
      case 0x23:  // common application data
        shaped = "C:\\ProgramData";
        break;
      case 0x24:  // the system folder
        shaped = "C:\\Windows";
        break;
      case 0x25:
        shaped = "C:\\Windows\\System32";
        break;
      case 0x26:  // program files
        shaped = "C:\\Program Files";
        break;
      case 0x2a:  // 32-bit program files
        shaped = "C:\\Program Files (x86)";
        break;
      default:
        return qm::natives::kInvalidArg;
    }
    if (shaped.empty()) {
      if (sys.empty() || sys[0] != '/') return qm::natives::kNotFound;
      shaped = qm::platform::FromSystemPath(sys);
      while (shaped.size() > 1 && shaped.back() == '\\') shaped.pop_back();
    }
    // 260 bytes is the room assumed in path, so a shape of 260 bytes or more writes nothing.
    if (!path || shaped.size() >= 260) return qm::natives::kNotFound;  // nothing written
    qm::runtime::CopyBounded(path, 260, shaped);
    return 0;
  });
}

// Only the null module, the running program itself, is known. The path is the executable of this
// process, shaped with FromSystemPath. When it does not fit, size - 1 bytes and a NUL are written,
// size is returned and the insufficient-buffer error is set. Example: size 5 for "C:\app.exe"
// writes "C:\a" and returns 5.
uint32_t GetModuleFileNameA(void* module, char* name, uint32_t size) {
  return qm::runtime::ExportBarrier<uint32_t>(
      0,
      [&]() -> uint32_t {
        if (module != nullptr) {
          SetError(kErrorModNotFound);
          return 0;
        }
        if (!name || size == 0) {
          SetError(kErrorInsufficientBuffer);
          return 0;
        }
        std::string path = qm::platform::FromSystemPath(qm::platform::ProcessExecutable(getpid()));
        if (path.size() + 1 > size) {
          std::memcpy(name, path.data(), size - 1);
          name[size - 1] = '\0';
          SetError(kErrorInsufficientBuffer);
          return size;
        }
        std::memcpy(name, path.c_str(), path.size() + 1);
        return static_cast<uint32_t>(path.size());
      },
      [&] { SetError(kErrorInvalidParameter); });
}

int32_t PathCanonicalizeA(char* out, const char* path) {
  return qm::runtime::ExportBarrier<int32_t>(
      0,
      [&]() -> int32_t {
        if (!out || !path) {
          SetError(kErrorInvalidParameter);
          return 0;
        }
        std::string text(path);
        std::string root;
        std::string rest = text;
        // Unlike FullPathName, only '\' marks a root here and no current folder is added, while
        // SplitGbk below splits on both '\' and '/'.
        if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
          root = "\\\\";
          rest = text.substr(2);
        } else if (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
                   text[2] == '\\') {
          root = text.substr(0, 3);
          rest = text.substr(3);
        } else if (!text.empty() && text[0] == '\\') {
          root.assign(1, '\\');
          rest = text.substr(1);
        }
        std::vector<std::string> parts = qm::natives::SplitGbk(rest);
        std::vector<std::string> kept;
        bool trailing = !rest.empty() && parts.back().empty();
        for (size_t i = 0; i < parts.size(); ++i) {
          const std::string& p = parts[i];
          if (p == ".") {
            continue;
          }
          if (p == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
          }
          // Empty components are dropped; the last one stays only long enough to have set
          // trailing. ".." at the root is ignored.
          if (p.empty() && i + 1 < parts.size()) continue;
          if (!p.empty()) kept.push_back(p);
        }
        std::string result = root;
        for (size_t i = 0; i < kept.size(); ++i) {
          if (i) result += '\\';
          result += kept[i];
        }
        if (trailing && !kept.empty()) result += "\\";
        // A result that comes out empty becomes "\". Examples: "..\" gives "\", and "a\..\b" gives
        // "b".
        if (result.empty()) result.assign(1, '\\');
        // 260 bytes is the room assumed in out; a result of 260 bytes or more writes nothing and
        // gives 0.
        if (!out || result.size() >= 260) {  // nothing written
          SetError(kErrorInsufficientBuffer);
          return 0;
        }
        qm::runtime::CopyBounded(out, 260, result);
        return 1;
      },
      [&] { SetError(kErrorInvalidParameter); });
}
