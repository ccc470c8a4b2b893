// The process-wide records that the rest of the launcher reads: the folder
// record, the launch state, "setting.ini" and the version texts; and the
// folder and path logic (path shapes, listing and making folders).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qm::runtime {

// Where the UI files, the program and the cache live. Texts are GBK in the
// launcher's shape (see platform/path.h); every folder ends with '\'.
class AppFolders {
 public:
  // Fills the record from the executable's path.
  void Init();
  // Same from a given executable path (GBK, either separator).
  void InitFromExecutablePath(const std::string& executable_path);

  // The folder followed directly by `relative` (no separator handling).
  std::string ResourcePath(const std::string& relative) const;
  std::string ProgramPath(const std::string& relative) const;
  std::string CachePath(const std::string& relative) const;

  // Replaces the resource folder; `folder` is normalised to backslashes with
  // a trailing backslash by the caller.
  void SetResourceFolder(const std::string& folder);

  std::string ResourceFolder() const;
  std::string ProgramFolder() const;
  std::string CacheFolder() const;

 private:
  mutable std::mutex mutex_;  // the resource folder may change while others read
  std::string resource_folder_;
  std::string program_folder_;
  std::string cache_folder_;
};

AppFolders& GetAppFolders();

// Start-up flags, switch values, the running revision and a few handles.
struct LaunchState {
  bool gpu_disabled = true;
  bool in_inner = false;
  bool test_startup_animation = false;
  bool test_mode = false;
  bool first_time_launched = false;
  bool disable_shadow_win = false;
  int32_t shadow_size = 4;
  int32_t shadow_darkness = 150;
  int32_t shadow_sharpness = 5;
  bool browser_process = false;
  bool hot_patch_enabled = false;
  bool crashed = false;
  int32_t revision = 0;
  void* mutex = nullptr;
  int32_t hot_patch_delay = 0;   // seconds
  std::string ui_resource_path;  // GBK
  std::string command_line;      // GBK
  // The switches "bq-home-dir" (with a trailing backslash) and
  // "vj-patcher-parameter", GBK; set once by the start-up switches, before
  // any script worker runs, and read by qm_get_bq_home and
  // qm_get_vj_patcher_parameter.
  std::string bq_home_dir;
  std::string vj_patcher_parameter;
  void* ui_archive = nullptr;  // owned by the resource store
};

LaunchState& GetLaunchState();

// The launch state's archive path (GBK) and running revision, for threads
// that read them while a worker switches archives (hot patch, crash capture):
// the path under a lock, the revision atomically.
std::string GetUiResourcePath();
void SetUiResourcePath(const std::string& gbk_path);
int32_t GetRevision();
void SetRevision(int32_t revision);

// The application version text and the browser-engine version text.
extern const char* const VERSION_STRING;
extern char g_cef_version[64];

// Flags the scripts set (sequentially consistent).
extern std::atomic<bool> g_is_rqo;
extern std::atomic<bool> g_new_rt_switch;
extern std::atomic<bool> g_gpu_setting_read;

// The start-up step ReadSettingsAndRouting: reads "IsInInner" and
// "UIResource" and the drive table (section "Drives", one absolute folder per
// drive letter), writes "status"="start", sets the revision and the engine
// version text.
void ReadSettings();
// Same with a given version text (the revision rules are tested with it).
void ReadSettingsWithVersion(const char* version_string);

// First call: reads "EnableGpu"; every call returns gpu_disabled.
bool IsGpuDisabled();
// Writes "status"="quit".
void WriteQuitMarker();
bool GetIsNewRtSwitch();

// ---- Paths and folders ----
// Paths are GBK texts in the Windows shape (either separator); they reach
// the system through ToSystemPath (platform/path.h).

std::string ToBackslashes(const std::string& path);
std::string StripTrailingBackslash(const std::string& path);
std::string EnsureTrailingBackslash(const std::string& path);
std::string ParentFolder(const std::string& path);

// Appends every file below `folder`, depth first, at most ten levels when the
// first call passes depth 0. False when the folder cannot be listed.
bool ListFilesRecursive(const std::string& folder, std::vector<std::string>& files, int depth);

// True when `dir` names a folder (a link to one counts).
bool DirExists(const std::string& dir);

// Makes `dir` and every missing folder above it (0777 before the umask). A
// drive root is made on first use. False for an empty path, a prefix longer
// than 259 bytes, or a folder that cannot be made (one already there or not
// ours to look into does not stop the walk).
bool MakeFolderPath(const std::string& dir);

// A folder of the user alone (the cache folder): made 0700 when missing; an
// existing folder of this user is set to 0700 (a link is left alone). False
// when it is not a folder afterwards.
bool MakePrivateFolder(const std::string& folder);

// The executable's path as UTF-16 in the launcher's shape (at most 260 units).
std::u16string GetModulePathW();

}  // namespace qm::runtime
