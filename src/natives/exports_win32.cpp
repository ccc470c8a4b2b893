// Linux implementations of the system functions the script modules declare
// by their system names. Paths arrive as GBK texts in the launcher's shape
// and go through ToSystemPath; paths handed back come through
// FromSystemPath. Handles are small numbers in a table of our own: a handle
// that was never given out, or was closed, is refused (error 6), never
// dereferenced.
#include "natives/exports_win32.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "natives/folder_ops.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/process_table.h"
#include "platform/readonly.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"
#include "runtime/export_guard.h"
#include "runtime/hooks.h"
#include "runtime/text.h"

// The records, in the system's layout (4-byte fields, 8-byte handles).
struct FILETIME {
  uint32_t low;
  uint32_t high;
};

struct WIN32_FIND_DATAA {
  uint32_t attributes;
  FILETIME creation;
  FILETIME access;
  FILETIME write;
  uint32_t size_high;
  uint32_t size_low;
  uint32_t reserved0;
  uint32_t reserved1;
  char name[260];
  char short_name[14];
};
static_assert(sizeof(WIN32_FIND_DATAA) == 320, "find record layout");

struct RM_UNIQUE_PROCESS {
  uint32_t pid;
  FILETIME start;
};

struct RM_PROCESS_INFO {
  RM_UNIQUE_PROCESS process;
  char16_t app_name[256];
  char16_t service_name[64];
  int32_t app_type;
  uint32_t app_status;
  uint32_t session_id;
  int32_t restartable;
};
static_assert(sizeof(RM_PROCESS_INFO) == 668, "restart manager record layout");

namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorNoMoreFiles = 18;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorMaxSessions = 353;

constexpr uint32_t kAttrReadOnly = 0x1;
constexpr uint32_t kAttrHidden = 0x2;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrReparsePoint = 0x400;
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;

constexpr uint32_t kMoveReplaceExisting = 0x1;
constexpr uint32_t kMoveCopyAllowed = 0x2;
constexpr uint32_t kMoveWriteThrough = 0x8;

constexpr uint32_t kProcessTerminate = 0x0001;

void* const kInvalidHandle = reinterpret_cast<void*>(~uintptr_t{0});
void* const kCurrentProcess = kInvalidHandle;  // the system's pseudo handle is -1 too

thread_local uint32_t t_last_error = 0;

void SetError(uint32_t e) { t_last_error = e; }

uint32_t ErrorFromErrno(int e, bool folder_part = false) {
  switch (e) {
    case ENOENT:
      return folder_part ? kErrorPathNotFound : kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kErrorAccessDenied;
    case EEXIST:
    case ENOTEMPTY:
      return kErrorAlreadyExists;
    case EXDEV:
      return kErrorNotSameDevice;
    case ENOSPC:
      return 112;
    case EBUSY:
    case ETXTBSY:
      return 32;
    case ENAMETOOLONG:
      return 206;
    default:
      return 31;
  }
}

// --- handle table ------------------------------------------------------------

struct FindState {
  std::string folder;              // system path of the listed folder, '/' at the end
  std::vector<std::string> names;  // matching entries (UTF-8), "." and ".." first
  size_t next = 0;
};

struct ProcessState {
  pid_t pid = 0;
  uint64_t start_ticks = 0;  // the process's start, to tell a reused id apart
  qm::platform::UniqueFd pidfd;
  uint32_t access = 0;
};

struct HandleEntry {
  std::shared_ptr<FindState> find;
  std::shared_ptr<ProcessState> process;
};

std::mutex g_handles_mutex;
std::map<uintptr_t, HandleEntry> g_handles;
uintptr_t g_next_handle = 0x100;

void* AddHandle(HandleEntry entry) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  g_next_handle += 4;
  g_handles[g_next_handle] = std::move(entry);
  return reinterpret_cast<void*>(g_next_handle);
}

std::shared_ptr<FindState> FindHandle(void* h) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_handles.end()) return nullptr;
  return it->second.find;
}

std::shared_ptr<ProcessState> ProcessHandle(void* h) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_handles.end()) return nullptr;
  return it->second.process;
}

bool RemoveHandle(void* h) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  return g_handles.erase(reinterpret_cast<uintptr_t>(h)) == 1;
}

// --- texts -----------------------------------------------------------------

// Position of the last path separator of a GBK text ('\' or '/'), skipping
// the second byte of double-byte characters (it can be 0x5C); npos if none.
size_t LastSeparator(std::string_view gbk) {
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

FILETIME ToFileTime(uint64_t hundred_ns) {
  return FILETIME{static_cast<uint32_t>(hundred_ns & 0xFFFFFFFFu), static_cast<uint32_t>(hundred_ns >> 32)};
}

// 100 ns intervals since 1601-01-01.
FILETIME FileTimeOf(const struct timespec& ts) {
  constexpr uint64_t kEpochDelta = 11644473600ull;  // seconds from 1601 to 1970
  uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ull +
               static_cast<uint64_t>(ts.tv_nsec) / 100;
  return ToFileTime(t);
}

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
  std::string gbk = qm::cp::Utf8ToGbk(name);
  if (gbk.size() > sizeof data->name - 1) gbk.resize(sizeof data->name - 1);
  std::memcpy(data->name, gbk.c_str(), gbk.size() + 1);
}

// --- processes ---------------------------------------------------------------

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Fields of /proc/<pid>/stat after the command name (field 3 is index 0).
bool StatFields(pid_t pid, std::vector<std::string>* fields, std::string* comm) {
  std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  if (comm) *comm = text.substr(open + 1, close - open - 1);
  std::istringstream in(text.substr(close + 1));
  fields->clear();
  for (std::string f; in >> f;) fields->push_back(f);
  return fields->size() > 19;
}

// The process's start in clock ticks since boot; 0 when it is gone.
uint64_t StartTicks(pid_t pid) {
  qm::platform::ProcessStat st;
  return qm::platform::ReadProcessStat(pid, st) ? st.start_time : 0;
}

uint64_t BootTimeSeconds() {
  std::istringstream in(ReadText("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

FILETIME TicksToFileTime(uint64_t ticks) {
  static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(BootTimeSeconds() + ticks / static_cast<uint64_t>(hz));
  ts.tv_nsec = static_cast<long>((ticks % static_cast<uint64_t>(hz)) * (1000000000L / hz));
  return FileTimeOf(ts);
}

// Process ids, at most `limit`, in ascending order.
std::vector<pid_t> ListPids(size_t limit) {
  std::vector<pid_t> pids;
  qm::platform::ForEachProcess(limit, [&](pid_t pid) {
    pids.push_back(pid);
    return true;
  });
  std::sort(pids.begin(), pids.end());
  return pids;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The process of a handle, or 0 (error set): the pseudo handle is the
// launcher itself.
pid_t PidOf(void* h, std::shared_ptr<ProcessState>* state) {
  if (h == kCurrentProcess) return getpid();
  std::shared_ptr<ProcessState> s = ProcessHandle(h);
  if (!s) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  if (state) *state = s;
  return s->pid;
}

bool ImageName(void* h, std::string* out) {
  pid_t pid = PidOf(h, nullptr);
  if (pid == 0) return false;
  std::string exe = qm::platform::ProcessExecutable(pid);
  if (exe.empty()) {
    SetError(kErrorAccessDenied);
    return false;
  }
  *out = FromSystemPath(exe);
  return true;
}

// --- restart manager ---------------------------------------------------------

struct RmSession {
  std::set<std::string> files;  // resolved system paths
};

std::mutex g_rm_mutex;
std::map<uint32_t, RmSession> g_rm_sessions;
uint32_t g_rm_next = 0;
constexpr size_t kMaxRmSessions = 64;

std::string Resolved(const std::string& sys) {
  char buf[PATH_MAX];
  if (realpath(sys.c_str(), buf)) return buf;
  return sys;
}

// Files a process runs or has mapped (its program and its loaded modules).
std::set<std::string> FilesOf(pid_t pid) {
  std::set<std::string> out;
  std::string exe = qm::platform::ProcessExecutable(pid);
  if (!exe.empty()) out.insert(exe);
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(in, line);) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    static constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      path.resize(path.size() - kDeleted.size());
    out.insert(path);
  }
  return out;
}

std::string Utf16ToSystemPath(const char16_t* text) {
  std::u16string_view w(text);
  return ToSystemPath(qm::cp::Utf16ToGbk(w));
}

std::vector<std::string> KillProtectedRoots() {
  std::vector<std::string> roots;
  for (char c = 'A'; c <= 'Z'; ++c) roots.push_back(DriveFolder(c));
  std::string exe = qm::platform::ProcessExecutable(getpid());
  size_t slash = exe.rfind('/');
  if (slash != std::string::npos && slash > 0) roots.push_back(exe.substr(0, slash));
  return roots;
}

}  // namespace

uint32_t GetLastError(void) { return t_last_error; }

void* FindFirstFileA(const char* name, WIN32_FIND_DATAA* data) {
  try {
    if (!name || !data || !*name) {
      SetError(kErrorInvalidParameter);
      return kInvalidHandle;
    }
    std::string_view text(name);
    size_t sep = LastSeparator(text);
    std::string folder = sep == std::string_view::npos ? std::string() : std::string(text.substr(0, sep + 1));
    std::string pattern_gbk = std::string(sep == std::string_view::npos ? text : text.substr(sep + 1));
    std::string sys_folder = folder.empty() ? std::string("./") : ToSystemPath(folder);
    if (sys_folder.empty() || sys_folder.back() != '/') sys_folder.push_back('/');
    std::string pattern = qm::cp::GbkToUtf8(pattern_gbk);
    if (pattern.empty()) {
      SetError(kErrorFileNotFound);
      return kInvalidHandle;
    }
    auto state = std::make_shared<FindState>();
    state->folder = sys_folder;
    if (pattern.find_first_of("*?") == std::string::npos) {
      struct stat st;
      if (lstat((sys_folder + pattern).c_str(), &st) != 0) {
        SetError(ErrorFromErrno(errno));
        return kInvalidHandle;
      }
      state->names.push_back(pattern);
    } else {
      DIR* d = opendir(sys_folder.c_str());
      if (!d) {
        SetError(ErrorFromErrno(errno, true));
        return kInvalidHandle;
      }
      std::vector<std::string> rest;
      bool dot = false, dotdot = false;
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (!WildcardMatch(pattern, qm::cp::Utf8ToGbk(n))) continue;
        if (n == ".") dot = true;
        else if (n == "..") dotdot = true;
        else rest.push_back(n);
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
    FillFindData(state->folder, state->names[0], data);
    state->next = 1;
    return AddHandle(HandleEntry{state, nullptr});
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return kInvalidHandle;
  }
}

int32_t FindNextFileA(void* find, WIN32_FIND_DATAA* data) {
  try {
    std::shared_ptr<FindState> state = FindHandle(find);
    if (!state || !data) {
      SetError(kErrorInvalidHandle);
      return 0;
    }
    if (state->next >= state->names.size()) {
      SetError(kErrorNoMoreFiles);
      return 0;
    }
    FillFindData(state->folder, state->names[state->next++], data);
    return 1;
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
}

int32_t FindClose(void* find) {
  if (!FindHandle(find)) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  RemoveHandle(find);
  return 1;
}

uint32_t GetFileAttributesA(const char* name) {
  try {
    if (!name || !*name) {
      SetError(kErrorInvalidParameter);
      return kInvalidAttributes;
    }
    std::string sys = ToSystemPath(name);
    struct stat st;
    if (lstat(sys.c_str(), &st) != 0) {
      SetError(ErrorFromErrno(errno));
      return kInvalidAttributes;
    }
    std::string base = sys;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    size_t slash = base.rfind('/');
    return AttributesOf(st, slash == std::string::npos ? base : base.substr(slash + 1));
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return kInvalidAttributes;
  }
}

int32_t MoveFileExA(const char* existing, const char* target, uint32_t flags) {
  try {
    if (!existing || !target || !*existing || !*target) {
      SetError(kErrorInvalidParameter);
      return 0;
    }
    std::string from = ToSystemPath(existing), to = ToSystemPath(target);
    struct stat src {}, dst {};
    if (lstat(from.c_str(), &src) != 0) {
      SetError(ErrorFromErrno(errno));
      return 0;
    }
    if (lstat(to.c_str(), &dst) == 0) {
      if (!(flags & kMoveReplaceExisting)) {
        SetError(kErrorAlreadyExists);
        return 0;
      }
      // A folder is never replaced, nor a file carrying the read-only
      // attribute (it must be cleared first, as elsewhere).
      if (S_ISDIR(dst.st_mode) || (!S_ISLNK(dst.st_mode) && IsReadOnlySystemPath(to.c_str()))) {
        SetError(kErrorAccessDenied);
        return 0;
      }
    }
    if (rename(from.c_str(), to.c_str()) != 0) {
      int err = errno;
      if (err != EXDEV || !(flags & kMoveCopyAllowed) || !S_ISREG(src.st_mode)) {
        SetError(ErrorFromErrno(err));
        return 0;
      }
      // Another file system: copy beside the target, then put it in place.
      std::string tmp = to + ".qmmove" + std::to_string(getpid());
      // Neither side through a link, and only regular files.
      int in = OpenRegularFileForRead(from.c_str(), /*follow_links=*/false);
      int out = in < 0 ? -1
                       : OpenRegularFileAt(AT_FDCWD, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                                           src.st_mode & 07777);
      bool ok = in >= 0 && out >= 0;
      char buf[65536];
      while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 || write(out, buf, static_cast<size_t>(n)) != n) ok = false;
      }
      if (ok && (flags & kMoveWriteThrough)) ok = fsync(out) == 0;
      err = errno;
      if (in >= 0) close(in);
      if (out >= 0 && close(out) != 0) ok = false;
      if (ok && rename(tmp.c_str(), to.c_str()) != 0) ok = false;
      if (!ok) {
        unlink(tmp.c_str());
        SetError(ErrorFromErrno(err ? err : EIO));
        return 0;
      }
      unlink(from.c_str());
    }
    if (flags & kMoveWriteThrough) {
      size_t slash = to.rfind('/');
      std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
      int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        fsync(fd);
        close(fd);
      }
    }
    return 1;
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
}

uint32_t GetFullPathNameA(const char* name, uint32_t size, char* buffer, char** file_part) {
  try {
    if (!name || !*name) {
      SetError(kErrorInvalidParameter);
      return 0;
    }
    std::string text(name);
    std::string root;
    std::string rest;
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
      std::string base = FromSystemPath(cwd);
      if (base.empty() || base.back() != '\\') base.push_back('\\');
      // The current folder's own root and components, then the relative text.
      return GetFullPathNameA((base + text).c_str(), size, buffer, file_part);
    }
    std::vector<std::string> parts = SplitGbk(rest);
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
      std::string shaped = FromSystemPath(ToSystemPath(full));
      if (!shaped.empty()) full = shaped;
    }
    if (full.size() + 1 > size || !buffer) {
      return static_cast<uint32_t>(full.size() + 1);
    }
    std::memcpy(buffer, full.c_str(), full.size() + 1);
    if (file_part) {
      size_t sep = LastSeparator(full);
      *file_part = (sep == std::string::npos || sep + 1 >= full.size()) ? nullptr : buffer + sep + 1;
    }
    return static_cast<uint32_t>(full.size());
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
}

int32_t SHGetFolderPathA(void* owner, int32_t folder, void* token, uint32_t flags, char* path) {
  constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057u);
  constexpr int32_t kNotFound = static_cast<int32_t>(0x80070002u);
  try {
    if (!path) return kInvalidArg;
    auto env = [](const char* n) -> std::string {
      const char* v = getenv(n);
      return v && *v ? v : "";
    };
    std::string home = env("HOME");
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
        return kInvalidArg;
    }
    if (shaped.empty()) {
      if (sys.empty() || sys[0] != '/') return kNotFound;
      shaped = FromSystemPath(sys);
      while (shaped.size() > 1 && shaped.back() == '\\') shaped.pop_back();
    }
    if (shaped.size() >= 260) return kNotFound;  // nothing written
    CopyBounded(path, 260, shaped);
    return 0;
  } catch (...) {
    return kInvalidArg;
  }
}

uint32_t GetModuleFileNameA(void* module, char* name, uint32_t size) {
  try {
    if (module != nullptr) {
      SetError(kErrorModNotFound);
      return 0;
    }
    if (!name || size == 0) {
      SetError(kErrorInsufficientBuffer);
      return 0;
    }
    std::string path = FromSystemPath(qm::platform::ProcessExecutable(getpid()));
    if (path.size() + 1 > size) {
      std::memcpy(name, path.data(), size - 1);
      name[size - 1] = '\0';
      SetError(kErrorInsufficientBuffer);
      return size;
    }
    std::memcpy(name, path.c_str(), path.size() + 1);
    return static_cast<uint32_t>(path.size());
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
}

int32_t PathCanonicalizeA(char* out, const char* path) {
  try {
    if (!out || !path) {
      SetError(kErrorInvalidParameter);
      return 0;
    }
    std::string text(path);
    std::string root;
    std::string rest = text;
    if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
      root = "\\\\";
      rest = text.substr(2);
    } else if (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
               text[2] == '\\') {
      root = text.substr(0, 3);
      rest = text.substr(3);
    } else if (!text.empty() && text[0] == '\\') {
      root = "\\";
      rest = text.substr(1);
    }
    std::vector<std::string> parts = SplitGbk(rest);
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
      if (p.empty() && i + 1 < parts.size()) continue;
      if (!p.empty()) kept.push_back(p);
    }
    std::string result = root;
    for (size_t i = 0; i < kept.size(); ++i) result += (i ? "\\" : "") + kept[i];
    if (trailing && !kept.empty()) result += "\\";
    if (result.empty()) result = "\\";
    if (result.size() >= 260) {  // nothing written
      SetError(kErrorInsufficientBuffer);
      return 0;
    }
    CopyBounded(out, 260, result);
    return 1;
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
}

int32_t MultiByteToWideChar(uint32_t code_page, uint32_t flags, const char* text, int32_t text_len, char16_t* wide,
                            int32_t wide_len) {
  try {
    if (!text || text_len == 0 || text_len < -1 || wide_len < 0 || (wide_len > 0 && !wide)) {
      SetError(kErrorInvalidParameter);
      return 0;
    }
    size_t n = text_len == -1 ? std::strlen(text) + 1 : static_cast<size_t>(text_len);
    std::string_view in(text, n);
    std::u16string result;
    if (code_page == 65001) {
      result = qm::cp::Utf8ToUtf16(in);
    } else if (code_page <= 3 || code_page == 936) {
      result = qm::cp::GbkToUtf16(in);
    } else {
      SetError(kErrorInvalidParameter);
      return 0;
    }
    if (wide_len == 0) return static_cast<int32_t>(result.size());
    if (result.size() > static_cast<size_t>(wide_len)) {
      SetError(kErrorInsufficientBuffer);
      return 0;
    }
    std::memcpy(wide, result.data(), result.size() * sizeof(char16_t));
    return static_cast<int32_t>(result.size());
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
}

int32_t EnumProcesses(uint32_t* ids, uint32_t bytes, uint32_t* bytes_returned) {
  try {
    if (!ids || !bytes_returned) {
      SetError(kErrorInvalidParameter);
      return 0;
    }
    std::vector<pid_t> pids = ListPids(bytes / sizeof(uint32_t));
    for (size_t i = 0; i < pids.size(); ++i) ids[i] = static_cast<uint32_t>(pids[i]);
    *bytes_returned = static_cast<uint32_t>(pids.size() * sizeof(uint32_t));
    return 1;
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
}

void* OpenProcess(uint32_t desired, int32_t inherit, uint32_t pid) {
  try {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) {
      SetError(kErrorInvalidParameter);
      return nullptr;
    }
    auto state = std::make_shared<ProcessState>();
    state->pid = static_cast<pid_t>(pid);
    state->access = desired;
    state->pidfd.Reset(PidfdOpen(state->pid));
    if (!state->pidfd.valid() && errno == ESRCH) {
      SetError(kErrorInvalidParameter);
      return nullptr;
    }
    state->start_ticks = StartTicks(state->pid);
    if (state->start_ticks == 0 && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) {
      SetError(kErrorInvalidParameter);
      return nullptr;
    }
    if ((desired & kProcessTerminate) && kill(state->pid, 0) != 0 && errno == EPERM) {
      SetError(kErrorAccessDenied);
      return nullptr;
    }
    return AddHandle(HandleEntry{nullptr, state});
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return nullptr;
  }
}

int32_t TerminateProcess(void* process, uint32_t exit_code) {
  try {
    std::shared_ptr<ProcessState> state;
    pid_t pid = PidOf(process, &state);
    if (pid == 0) return 0;
    // The launcher never ends itself this way.
    if (pid == getpid() || !state) {
      SetError(kErrorAccessDenied);
      return 0;
    }
    if (!(state->access & kProcessTerminate)) {
      SetError(kErrorAccessDenied);
      return 0;
    }
    int rc;
    if (state->pidfd.valid()) {
#ifdef SYS_pidfd_send_signal
      rc = static_cast<int>(syscall(SYS_pidfd_send_signal, state->pidfd.get(), SIGKILL, nullptr, 0));
#else
      rc = -1;
      errno = ENOSYS;
#endif
    } else {
      // No process descriptor: the id must still name the process that was
      // opened.
      if (StartTicks(pid) != state->start_ticks) {
        SetError(kErrorAccessDenied);
        return 0;
      }
      rc = kill(pid, SIGKILL);
    }
    if (rc != 0) {
      SetError(errno == ESRCH ? kErrorAccessDenied : ErrorFromErrno(errno));
      return 0;
    }
    return 1;
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
}

int32_t GetProcessTimes(void* process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  try {
    std::shared_ptr<ProcessState> state;
    pid_t pid = PidOf(process, &state);
    if (pid == 0) return 0;
    std::vector<std::string> f;
    if (!StatFields(pid, &f, nullptr)) {
      SetError(kErrorAccessDenied);
      return 0;
    }
    uint64_t ticks = std::strtoull(f[19].c_str(), nullptr, 10);
    if (state && ticks != state->start_ticks) {
      SetError(kErrorAccessDenied);  // the id now names another process
      return 0;
    }
    static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    const uint64_t per_tick = 10000000ull / static_cast<uint64_t>(hz);
    if (creation) *creation = TicksToFileTime(ticks);
    if (exit) *exit = FILETIME{0, 0};
    if (user) *user = ToFileTime(std::strtoull(f[11].c_str(), nullptr, 10) * per_tick);
    if (kernel) *kernel = ToFileTime(std::strtoull(f[12].c_str(), nullptr, 10) * per_tick);
    return 1;
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
}

int32_t CompareFileTime(const FILETIME* a, const FILETIME* b) {
  if (!a || !b) return 0;
  uint64_t x = (static_cast<uint64_t>(a->high) << 32) | a->low;
  uint64_t y = (static_cast<uint64_t>(b->high) << 32) | b->low;
  return x < y ? -1 : (x > y ? 1 : 0);
}

int32_t QueryFullProcessImageNameA(void* process, uint32_t flags, char* name, uint32_t* size) {
  try {
    if (!name || !size) {
      SetError(kErrorInvalidParameter);
      return 0;
    }
    std::string path;
    if (!ImageName(process, &path)) return 0;
    if (path.size() + 1 > *size) {
      SetError(kErrorInsufficientBuffer);
      return 0;
    }
    std::memcpy(name, path.c_str(), path.size() + 1);
    *size = static_cast<uint32_t>(path.size());
    return 1;
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
}

uint32_t GetModuleFileNameExA(void* process, void* module, char* name, uint32_t size) {
  try {
    if (module != nullptr) {
      SetError(kErrorModNotFound);
      return 0;
    }
    if (!name || size == 0) {
      SetError(kErrorInsufficientBuffer);
      return 0;
    }
    std::string path;
    if (!ImageName(process, &path)) return 0;
    if (path.size() + 1 > size) {
      std::memcpy(name, path.data(), size - 1);
      name[size - 1] = '\0';
      return size - 1;
    }
    std::memcpy(name, path.c_str(), path.size() + 1);
    return static_cast<uint32_t>(path.size());
  } catch (...) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
}

int32_t CloseHandle(void* handle) {
  if (handle == kCurrentProcess) return 1;
  if (!RemoveHandle(handle)) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  return 1;
}

void* GetCurrentProcess(void) { return kCurrentProcess; }

uint32_t RmStartSession(uint32_t* session, uint32_t flags, char16_t* key) {
  try {
    if (!session || !key) return kErrorInvalidParameter;
    std::lock_guard<std::mutex> lock(g_rm_mutex);
    if (g_rm_sessions.size() >= kMaxRmSessions) return kErrorMaxSessions;
    uint32_t id = g_rm_next++;
    g_rm_sessions[id] = RmSession{};
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* kHex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char16_t>(kHex[rng() & 15]);
    key[32] = 0;
    *session = id;
    return 0;
  } catch (...) {
    return kErrorInvalidParameter;
  }
}

uint32_t RmRegisterResources(uint32_t session, uint32_t files, const char16_t** file_names, uint32_t apps,
                             void* app_ids, uint32_t services, const char16_t** service_names) {
  try {
    if (files > 0 && !file_names) return kErrorInvalidParameter;
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < files; ++i) {
      if (!file_names[i]) return kErrorInvalidParameter;
      paths.push_back(Resolved(Utf16ToSystemPath(file_names[i])));
    }
    std::lock_guard<std::mutex> lock(g_rm_mutex);
    auto it = g_rm_sessions.find(session);
    if (it == g_rm_sessions.end()) return kErrorInvalidHandle;
    it->second.files.insert(paths.begin(), paths.end());
    return 0;
  } catch (...) {
    return kErrorInvalidParameter;
  }
}

uint32_t RmGetList(uint32_t session, uint32_t* needed, uint32_t* count, RM_PROCESS_INFO* infos,
                   uint32_t* reboot_reasons) {
  try {
    if (!needed || !count || !reboot_reasons || (*count > 0 && !infos)) return kErrorInvalidParameter;
    std::set<std::string> files;
    {
      std::lock_guard<std::mutex> lock(g_rm_mutex);
      auto it = g_rm_sessions.find(session);
      if (it == g_rm_sessions.end()) return kErrorInvalidHandle;
      files = it->second.files;
    }
    std::vector<RM_PROCESS_INFO> found;
    for (pid_t pid : ListPids(4096)) {
      bool uses = false;
      for (const std::string& f : FilesOf(pid)) {
        if (files.count(f)) {
          uses = true;
          break;
        }
      }
      if (!uses) continue;
      RM_PROCESS_INFO info;
      std::memset(&info, 0, sizeof info);
      std::vector<std::string> fields;
      std::string comm;
      if (!StatFields(pid, &fields, &comm)) continue;
      info.process.pid = static_cast<uint32_t>(pid);
      info.process.start = TicksToFileTime(std::strtoull(fields[19].c_str(), nullptr, 10));
      std::u16string name = qm::cp::Utf8ToUtf16(comm);
      name.resize(std::min<size_t>(name.size(), 255));
      std::memcpy(info.app_name, name.data(), name.size() * sizeof(char16_t));
      info.app_type = 0;    // unknown kind of application
      info.app_status = 1;  // running
      found.push_back(info);
    }
    *reboot_reasons = 0;
    *needed = static_cast<uint32_t>(found.size());
    if (found.size() > *count) return kErrorMoreData;
    if (!found.empty()) std::memcpy(infos, found.data(), found.size() * sizeof(RM_PROCESS_INFO));
    *count = static_cast<uint32_t>(found.size());
    return 0;
  } catch (...) {
    return kErrorInvalidParameter;
  }
}

uint32_t RmEndSession(uint32_t session) {
  std::lock_guard<std::mutex> lock(g_rm_mutex);
  return g_rm_sessions.erase(session) == 1 ? 0 : kErrorInvalidHandle;
}

bool qm_is_kill_protected_folder(const char* dir) {
  return ExportBarrier<bool>(true, [&]() -> bool {
    if (!dir || !*dir) return true;
    return qm::natives::IsProtectedFolder(ToSystemPath(dir), KillProtectedRoots());
  });
}

int32_t GetSystemMetrics(int32_t index) {
  if (index != 0 && index != 1) return 0;
  int width = 0, height = 0;
  GetPrimaryScreenSize(&width, &height);
  return index == 0 ? width : height;
}
