#include "runtime/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/process_table.h"
#include "platform/readonly.h"
#include "platform/regular_file.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "runtime/hooks.h"
#include "runtime/log.h"

namespace {

bool ModeWrites(const char* mode) {
  return std::strpbrk(mode, "wa+") != nullptr;
}

FILE* OpenOnce(const std::string& sys_path, const char* mode, mode_t create_mode) {
  // The read-only attribute refuses writers, the superuser's too.
  if (ModeWrites(mode) && IsReadOnlySystemPath(sys_path.c_str())) {
    errno = EACCES;
    return nullptr;
  }
  // Only regular files: a FIFO or a device in the way fails at once instead
  // of blocking the caller.
  return FopenRegularFile(sys_path.c_str(), mode, create_mode);
}

bool MoveOnce(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return false;
  if (IsReadOnlySystemPath(to.c_str())) {
    errno = EACCES;
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) {
    int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);  // write-through
      ::close(fd);
    }
    return true;
  }
  if (errno != EXDEV) return false;
  std::error_code ec;
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive,
                        ec);
  if (ec) return false;
  std::filesystem::remove_all(from, ec);
  return !ec;
}

template <typename Vec>
void ReadAllInto(const std::string& path, Vec& out) {
  std::string sys = ToSystemPath(path);
  FILE* f = FopenRegularFile(sys.c_str(), "rb");
  if (!f) return;
  std::fseek(f, 0, SEEK_END);
  long end = std::ftell(f);
  int32_t len = end > 0 ? static_cast<int32_t>(end) : 0;
  if (len < 0) len = 0;
  out.resize(static_cast<size_t>(len));
  std::fseek(f, 0, SEEK_SET);
  size_t got = len > 0 ? std::fread(out.data(), 1, static_cast<size_t>(len), f) : 0;
  if (got < static_cast<size_t>(len)) {
    ShowMessageBox(qm::cp::Utf8ToGbk("ReadAll()错误").c_str(), "error", kMbIconStop);
  }
  std::fclose(f);
}

thread_local unsigned t_rand_state = 1;

}  // namespace

void ReadAll(const std::string& path, std::vector<uint8_t>& out) { ReadAllInto(path, out); }
void ReadAll(const std::string& path, std::vector<char>& out) { ReadAllInto(path, out); }

FILE* OpenFileRetry(const std::string& path, const char* mode, unsigned create_mode) {
  if (!mode) return nullptr;
  std::string sys = ToSystemPath(path);
  FILE* f = OpenOnce(sys, mode, static_cast<mode_t>(create_mode));
  if (f) return f;
  SetReadOnlySystemPath(sys.c_str(), false);
  return OpenOnce(sys, mode, static_cast<mode_t>(create_mode));
}

FILE* OpenPrivateFileRetry(const std::string& path, const char* mode) {
  FILE* f = OpenFileRetry(path, mode, 0600);
  if (f) ::fchmod(fileno(f), 0600);
  return f;
}

bool MakePrivateFolder(const std::string& folder) {
  std::string sys = ToSystemPath(StripTrailingBackslash(ToBackslashes(folder)));
  if (sys.empty()) return false;
  if (::mkdir(sys.c_str(), 0700) != 0 && errno != EEXIST) qm_mkdir(folder.c_str());  // missing parents
  struct stat st;
  if (::lstat(sys.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(sys.c_str(), 0700);
  if (S_ISDIR(st.st_mode)) return true;
  return ::stat(sys.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MoveFileRetry(const std::string& from, const std::string& to) {
  std::string a = ToSystemPath(from);
  std::string b = ToSystemPath(to);
  if (MoveOnce(a, b)) return true;
  SetReadOnlySystemPath(a.c_str(), false);
  SetReadOnlySystemPath(b.c_str(), false);
  return MoveOnce(a, b);
}

bool ClearReadOnly(const std::string& path) { return SetReadOnlyPath(path, false); }

std::string ToBackslashes(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string StripTrailingBackslash(const std::string& path) {
  std::string out = ToBackslashes(path);
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string EnsureTrailingBackslash(const std::string& path) {
  std::string out = ToBackslashes(path);
  if (out.empty() || out.back() != '\\') out.push_back('\\');
  return out;
}

std::string ParentFolder(const std::string& path) {
  std::string out = ToBackslashes(path);
  size_t pos = out.rfind('\\');
  if (pos == std::string::npos) return out;
  return out.substr(0, pos + 1);
}

bool ListFilesRecursive(const std::string& folder, std::vector<std::string>& files, int depth) {
  if (depth > 9) return false;
  std::string base = StripTrailingBackslash(folder);
  if (base.size() + 2 > 259) {
    LogPrintf("Error in FindFirstFile(): %s", folder.c_str());
    return false;
  }
  std::string sys = ToSystemPath(base);
  DIR* d = ::opendir(sys.empty() ? "." : sys.c_str());
  if (!d) {
    LogPrintf("Error in FindFirstFile(): %s", folder.c_str());
    return false;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    std::string child = base + "\\" + qm::cp::Utf8ToGbk(name);
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      is_dir = ::stat((sys + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      ListFilesRecursive(child, files, depth + 1);
    } else {
      files.push_back(child);
    }
    errno = 0;
  }
  if (errno != 0) LogPrintf("Error in FindNextFile(): %d", errno);
  ::closedir(d);
  return true;
}

std::vector<std::string> SplitString(const std::string& text, char delimiter) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t pos = text.find(delimiter, start);
    if (pos == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

int ThreadRand() {
  // The C library's classic linear congruential generator, per thread.
  t_rand_state = t_rand_state * 1103515245u + 12345u;
  return static_cast<int>((t_rand_state / 65536u) % 32768u);
}

void ThreadSrand(unsigned seed) { t_rand_state = seed; }

std::string AppendRandomQuery(const std::string& address) {
  std::string out = address + "?";
  for (int i = 0; i < 10; ++i) out.push_back(static_cast<char>('a' + ThreadRand() % 26));
  return out;
}

void CenterOnScreen(int* x, int* y, int width, int height) {
  int sw = 0, sh = 0;
  GetPrimaryScreenSize(&sw, &sh);
  if (x) *x = (width / 2 < sw / 2) ? sw / 2 - width / 2 : 0;
  if (y) *y = (height / 2 < sh / 2) ? sh / 2 - height / 2 : 0;
}

std::u16string GetModulePathW() {
  std::string own = qm::platform::OwnExecutablePath();
  if (own.empty()) return {};
  std::u16string w = qm::cp::GbkToUtf16(FromSystemPath(own));
  if (w.size() > 260) w.resize(260);
  return w;
}

bool IsProcessRunning(const std::u16string& exe_name) {
  std::string name = qm::cp::Utf16ToUtf8(exe_name);
  bool found = false;
  qm::platform::ForEachProcess(SIZE_MAX, [&](pid_t pid) {
    std::string exe = qm::platform::ProcessExecutable(pid);
    if (!exe.empty()) {
      size_t slash = exe.rfind('/');
      if (slash != std::string::npos) exe = exe.substr(slash + 1);
    } else {
      // Another user's process: the first word of its command line.
      std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      std::string argv0;
      std::getline(cmd, argv0, '\0');
      size_t slash = argv0.rfind('/');
      exe = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    }
    found = exe == name;
    return !found;
  });
  return found;
}

bool GetStatisticOfSysNetworkFlow(uint32_t* received, uint32_t* sent) {
  std::ifstream in("/proc/net/dev");
  if (!in || !received || !sent) return false;
  std::string line;
  uint32_t rx = 0, tx = 0;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    std::string ifname = line.substr(0, colon);
    ifname.erase(0, ifname.find_first_not_of(' '));
    if (ifname == "lo") continue;  // the loopback interface is not counted
    unsigned long long v[16] = {};
    if (std::sscanf(line.c_str() + colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                    &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]) < 9)
      continue;
    rx += static_cast<uint32_t>(v[0]);
    tx += static_cast<uint32_t>(v[8]);
  }
  *received = rx * 8u;
  *sent = tx * 8u;
  return true;
}

namespace {

std::string SystemPathOf(const char16_t* wide) { return ToSystemPath(qm::cp::Utf16ToGbk(wide)); }

// One line of a desktop entry value: line breaks would start new keys.
std::string EntryValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The target as one quoted argument of an Exec line.
std::string ExecQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\"";
  return out;
}

}  // namespace

int32_t CreateShellLink(const char16_t* target, const char16_t* link_file, const char16_t* arguments,
                        const char16_t* icon, const char16_t* working_folder, const char16_t* description) {
  try {
    if (!target || !link_file) return kShellLinkInvalidArg;
    std::string link = SystemPathOf(link_file);
    std::string name = link.substr(link.rfind('/') == std::string::npos ? 0 : link.rfind('/') + 1);
    if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    std::string exec = ExecQuoted(SystemPathOf(target));
    if (arguments && *arguments) exec += " " + qm::cp::Utf16ToUtf8(arguments);
    std::string text = "[Desktop Entry]\nType=Application\nName=" + EntryValue(name) + "\nExec=" + EntryValue(exec) + "\n";
    if (description) text += "Comment=" + EntryValue(qm::cp::Utf16ToUtf8(description)) + "\n";
    if (icon) text += "Icon=" + EntryValue(SystemPathOf(icon)) + "\n";
    if (working_folder) text += "Path=" + EntryValue(SystemPathOf(working_folder)) + "\n";
    FILE* f = OpenFileRetry(FromSystemPath(link), "wb");
    if (!f) return kShellLinkFailed;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return kShellLinkFailed;
    ::chmod(link.c_str(), 0755);  // desktops start only entries marked executable
    return 0;
  } catch (...) {
    return kShellLinkFailed;
  }
}

void LogShFileOperationResult(int result) {
  if (result == 0) return;
  char buf[64];
  std::snprintf(buf, sizeof buf, "SHFileOperationA() returns %d", result);
  qm_log_plain(buf);
}

// ---- exports ----

bool qm_file_exists(const char* file) {
  return ExportBarrier<bool>(false, [&]() -> bool {
    if (!file) {
      LogInvalidParameter("qm_file_exists");
      return false;
    }
    struct stat st;
    return ::stat(ToSystemPath(file).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  });
}

bool qm_dir_exists(const char* dir) {
  return ExportBarrier<bool>(false, [&]() -> bool {
    if (!dir) {
      LogInvalidParameter("qm_dir_exists");
      return false;
    }
    struct stat st;
    return ::stat(ToSystemPath(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
}

int32_t qm_mkdir(const char* dir) {
  return ExportBarrier<int32_t>(1, [&]() -> int32_t {
    if (!dir) {
      LogInvalidParameter("qm_mkdir");
      return -1;
    }
    if (!*dir) return 1;
    std::string path = EnsureTrailingBackslash(dir);
    for (size_t pos = path.find('\\'); pos != std::string::npos; pos = path.find('\\', pos + 1)) {
      if (pos + 1 > 259) return 1;
      std::string prefix = path.substr(0, pos + 1);
      std::string sys = ToSystemPath(prefix);
      bool drive_root = prefix.size() == 3 && prefix[1] == ':';
      if (drive_root) {
        // A drive is a folder of its own here; make it on first use.
        std::error_code ec;
        std::filesystem::create_directories(sys, ec);
        continue;
      }
      if (::mkdir(sys.c_str(), 0777) != 0 && errno != EEXIST && errno != EACCES) return 1;
    }
    return 0;
  });
}

int32_t qm_rmfile(const char* file) {
  return ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (!file) {
      LogInvalidParameter("qm_rmfile");
      return -1;
    }
    if (!qm_file_exists(file)) return 0;
    std::string sys = ToSystemPath(file);
    SetReadOnlySystemPath(sys.c_str(), false);
    if (::unlink(sys.c_str()) == 0) return 0;
    int code = -errno;
    LogPrintf("failed to remove %s: %d", file, code);
    return code;
  });
}

void qm_srand() {
  ExportBarrier([&] {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t counter = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    ThreadSrand(static_cast<unsigned>(counter & 0xFFFFFFFFu) + static_cast<unsigned>(std::time(nullptr)));
  });
}
