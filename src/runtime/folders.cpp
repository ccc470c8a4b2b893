/*
 * Holds the process-wide folder record and launch state as function-local statics, the start-up
 * step that fills the launch state from the settings, and the path and folder helpers. AppFolders
 * guards its three folders with one mutex, while the resource and cache folders first take
 * ResourceFolderOverride and CacheFolderOverride when those are non-empty. ReadSettingsWithVersion
 * reads the settings, applies the drive table through platform::SetDriveFolder, writes the status
 * marker and derives the revision; WriteQuitMarker writes the closing marker. The path helpers
 * turn every '/' into '\' before working.
 */
#include "runtime/folders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/process_table.h"
#include "platform/readonly.h"
#include "runtime/export_guard.h"
#include "runtime/files.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/profile.h"
#include "runtime/settings.h"
#include "runtime/strings.h"
#include "runtime/text.h"

namespace qm::runtime {

const char* const VERSION_STRING = "2.0.81719";
char g_cef_version[64] = {};
std::atomic<bool> g_is_rqo{false};
std::atomic<bool> g_new_rt_switch{false};
std::atomic<bool> g_gpu_setting_read{false};

namespace {

const char kDrivesSection[] = "Drives";

// Writes "status" once; on failure clears the read-only attribute and tries
// once more.
void WriteStatus(const char* value) {
  if (WriteSetting("status", value)) return;
  platform::SetReadOnlySystemPath(SettingsFilePath().c_str(), false);
  if (WriteSetting("status", value)) return;
  LogPrintf("failed to WritePrivateProfileStringA(): %d", errno);
}

// The drive table from the section "Drives": "C=/home/me/games" maps drive
// C: to that folder. Values are absolute folders of this system (UTF-8).
// The drive that holds the program folder keeps its folder: moving it would
// move the launcher's own folders under it.
void ReadDriveTable() {
  std::string program = GetAppFolders().ProgramFolder();
  const auto drives = GetSettingsSection(kDrivesSection);
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // The first line of the letter (either case), cut as a 4096-byte buffer would.
    std::string value;
    for (const auto& [key, text] : drives) {
      if (key.size() == 1 && (key[0] == letter || key[0] == letter - 'A' + 'a')) {
        value = text.substr(0, 4095);
        break;
      }
    }
    if (value.empty()) continue;
    bool holds_program =
        program.size() >= 2 && program[1] == ':' && (program[0] == letter || program[0] == letter - 'A' + 'a');
    if (value[0] != '/' || holds_program) {
      LogPrintf("drive %c: setting ignored", letter);
      continue;
    }
    platform::SetDriveFolder(letter, value);
  }
}

}  // namespace

AppFolders& GetAppFolders() {
  static AppFolders folders;
  return folders;
}

LaunchState& GetLaunchState() {
  static LaunchState state;
  return state;
}

namespace {
std::mutex g_ui_resource_path_mutex;
}  // namespace

std::string GetUiResourcePath() {
  std::lock_guard<std::mutex> lock(g_ui_resource_path_mutex);
  return GetLaunchState().ui_resource_path;
}

void SetUiResourcePath(const std::string& gbk_path) {
  std::lock_guard<std::mutex> lock(g_ui_resource_path_mutex);
  GetLaunchState().ui_resource_path = gbk_path;
}

int32_t GetRevision() { return std::atomic_ref<int32_t>(GetLaunchState().revision).load(); }

void SetRevision(int32_t revision) { std::atomic_ref<int32_t>(GetLaunchState().revision).store(revision); }

void AppFolders::Init() {
  std::string own = platform::OwnExecutablePath();
  // An unknown executable path becomes empty, which InitFromExecutablePath turns into the program
  // folder "\".
  std::string exe = own.empty() ? std::string() : platform::FromSystemPath(own);
  if (exe.size() > 1023) exe.resize(1023);
  InitFromExecutablePath(exe);
}

void AppFolders::InitFromExecutablePath(const std::string& executable_path) {
  std::string exe = ToBackslashes(executable_path);
  size_t slash = exe.rfind('\\');
  // Example: "D:/game/bin/qm.exe" gives program "D:\game\bin\", cache "D:\game\bin\cache\" and
  // resource "D:\game\bin\..\..\".
  std::string program = slash == std::string::npos ? std::string("\\") : exe.substr(0, slash + 1);
  // All three folders are set under one lock, so a reader never sees a mix of old and new.
  std::lock_guard<std::mutex> lock(mutex_);
  program_folder_ = program;
  cache_folder_ = program + "cache\\";
  resource_folder_ = program + "..\\..\\";
}

std::string AppFolders::ResourcePath(const std::string& relative) const { return ResourceFolder() + relative; }
std::string AppFolders::ProgramPath(const std::string& relative) const { return ProgramFolder() + relative; }
std::string AppFolders::CachePath(const std::string& relative) const { return CacheFolder() + relative; }

void AppFolders::SetResourceFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  resource_folder_ = folder;
}

std::string AppFolders::ResourceFolder() const {
  // A non-empty override wins without taking the lock; a value set by SetResourceFolder shows only
  // while the override is empty.
  std::string override_folder = ResourceFolderOverride();
  if (!override_folder.empty()) return override_folder;
  std::lock_guard<std::mutex> lock(mutex_);
  return resource_folder_;
}
std::string AppFolders::ProgramFolder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return program_folder_;
}
std::string AppFolders::CacheFolder() const {
  std::string override_folder = CacheFolderOverride();
  if (!override_folder.empty()) return override_folder;
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_folder_;
}

void ReadSettingsWithVersion(const char* version_string) {
  LaunchState& state = GetLaunchState();
  try {
    state.in_inner = GetSettingInt("IsInInner", 0) == 1;
    std::string ui = GetSetting("UIResource", "", 260);
    // UIResource is UTF-8 in the settings and kept as GBK; an empty value leaves the previous
    // path.
    if (!ui.empty()) state.ui_resource_path = platform::cp::Utf8ToGbk(ui);
    ReadDriveTable();
    WriteStatus("start");
    std::string version = version_string ? version_string : "";
    if (version == "development build") {
      state.revision = 0;
      LogPrintf("main revision is development build");
    } else {
      // Exactly three dot-separated parts are needed: "2.0.81719" gives revision 81719, a
      // non-numeric third part gives 0 through atoi, and any other count leaves the revision
      // unchanged.
      std::vector<std::string> parts = SplitString(version, '.');
      if (parts.size() == 3) {
        state.revision = std::atoi(parts[2].c_str());
        LogPrintf("main revision is %d", state.revision);
      } else {
        LogPrintf("invalid VERSION_STRING: %s", version.c_str());
      }
    }
    std::snprintf(g_cef_version, sizeof g_cef_version, "%d.%d.%d", 3, 1650, 1564);
  } catch (...) {
    LogPrintf("failed to cache setting.ini and file.list");
  }
}

void ReadSettings() { ReadSettingsWithVersion(VERSION_STRING); }

bool IsGpuDisabled() {
  LaunchState& state = GetLaunchState();
  // EnableGpu is read only on the first call; any value other than 1, a missing key included,
  // disables the GPU.
  if (!g_gpu_setting_read.load()) {
    int32_t value = GetSettingInt("EnableGpu", 0);
    state.gpu_disabled = value != 1;
    g_gpu_setting_read.store(true);
  }
  return state.gpu_disabled;
}

void WriteQuitMarker() { WriteStatus("quit"); }

bool GetIsNewRtSwitch() { return g_new_rt_switch.load(); }

// ---- Paths and folders ----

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
  // A path without a separator is returned whole; "a\b.txt" gives "a\".
  if (pos == std::string::npos) return out;
  return out.substr(0, pos + 1);
}

bool ListFilesRecursive(const std::string& folder, std::vector<std::string>& files, int depth) {
  // Depths 0 to 9 are listed; a deeper call returns false, which the recursive caller ignores, so
  // those files are left out.
  if (depth > 9) return false;
  std::string base = StripTrailingBackslash(folder);
  // The folder plus two bytes must fit in 259 bytes; a longer one is logged as a failed listing.
  if (base.size() + 2 > 259) {
    LogPrintf("Error in FindFirstFile(): %s", folder.c_str());
    return false;
  }
  std::string sys = platform::ToSystemPath(base);
  DIR* d = ::opendir(sys.empty() ? "." : sys.c_str());
  if (!d) {
    LogPrintf("Error in FindFirstFile(): %s", folder.c_str());
    return false;
  }
  // errno is cleared before each readdir so a null return can be told apart: the end leaves errno
  // at 0, a read error sets it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    // The stored path uses the GBK form of the name, while the stat below uses the raw name under
    // the system path.
    std::string child = base + "\\" + platform::cp::Utf8ToGbk(name);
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

bool MakePrivateFolder(const std::string& folder) {
  std::string sys = platform::ToSystemPath(StripTrailingBackslash(ToBackslashes(folder)));
  if (sys.empty()) return false;
  // When mkdir fails other than with EEXIST, MakeFolderPath makes the whole chain, this folder
  // included, at 0777 before the umask.
  if (::mkdir(sys.c_str(), 0700) != 0 && errno != EEXIST) MakeFolderPath(folder);  // missing parents
  struct stat st;
  if (::lstat(sys.c_str(), &st) != 0) return false;
  // A folder of this user with any group or other bits, one just made by MakeFolderPath included,
  // is narrowed to 0700; lstat keeps a link unchanged.
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(sys.c_str(), 0700);
  if (S_ISDIR(st.st_mode)) return true;
  return ::stat(sys.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& dir) {
  struct stat st;
  return ::stat(platform::ToSystemPath(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolderPath(const std::string& dir) {
  if (dir.empty()) return false;
  std::string path = EnsureTrailingBackslash(dir);
  // Each prefix ending in a backslash is made in turn: "C:\a\b" gives "C:\", "C:\a\" and
  // "C:\a\b\".
  for (size_t pos = path.find('\\'); pos != std::string::npos; pos = path.find('\\', pos + 1)) {
    // A prefix over 259 bytes stops the walk with false, leaving the shorter folders already made.
    if (pos + 1 > 259) return false;
    std::string prefix = path.substr(0, pos + 1);
    std::string sys = platform::ToSystemPath(prefix);
    bool drive_root = prefix.size() == 3 && prefix[1] == ':';
    if (drive_root) {
      // A drive is a folder of its own here; make it on first use.
      std::error_code ec;
      std::filesystem::create_directories(sys, ec);
      continue;
    }
    // EEXIST and EACCES let the walk go on to the next prefix; any other error fails it.
    if (::mkdir(sys.c_str(), 0777) != 0 && errno != EEXIST && errno != EACCES) return false;
  }
  return true;
}

std::u16string GetModulePathW() {
  std::string own = platform::OwnExecutablePath();
  if (own.empty()) return {};
  std::u16string w = platform::cp::GbkToUtf16(platform::FromSystemPath(own));
  if (w.size() > 260) w.resize(260);
  return w;
}

}  // namespace qm::runtime

// ---- Folder exports ----
