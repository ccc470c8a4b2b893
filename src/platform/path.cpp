/*
 * Maps the launcher's GBK, drive-lettered paths to UTF-8 system paths and back. A table of 26
 * folder overrides, shared under one mutex, takes precedence over a default base built from the
 * environment, and both directions read it through DriveOverride and DefaultDriveBase. For game
 * files, ToSystemPath can also repair the case of missing components by scanning each parent
 * folder.
 */
#include "platform/path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/codepage.h"

namespace qm::platform {

namespace {

std::mutex g_drive_mutex;
// Index 0 is drive a; an empty entry means the drive uses the default base.
std::array<std::string, 26> g_drive_override;  // guarded by g_drive_mutex

std::string DefaultDriveBase() {
  // QM_DRIVE_ROOT is used as the drives folder itself, without the "/quillmarsh/drives" suffix
  // that the other bases get.
  if (const char* root = std::getenv("QM_DRIVE_ROOT"); root && *root) return root;
  std::string base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    base = "/tmp";
  }
  return base + "/quillmarsh/drives";
}

// The folder set for drive `lower` ('a' to 'z'), or an empty text.
std::string DriveOverride(char lower) {
  std::lock_guard<std::mutex> lock(g_drive_mutex);
  return g_drive_override[lower - 'a'];
}

bool IsDriveLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The entry of `dir` that equals `name` ignoring case; the smallest such name
// when several do, so the answer does not depend on the listing order.
bool FindIgnoringCase(const std::string& dir, const std::string& name, std::string& found) {
  // An empty dir stands for the current folder, which is where a relative first component is
  // looked up.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (EqualsIgnoreAsciiCase(n, name) && (!any || n < found)) {
      found.assign(n);
      any = true;
    }
  }
  ::closedir(d);
  return any;
}

// Replaces missing components by existing ones that differ only in case.
std::string MatchCase(const std::string& path) {
  // A path that already resolves is returned unchanged, even a dangling link, since Exists uses
  // lstat.
  if (path.empty() || Exists(path)) return path;
  std::string out;
  size_t pos = 0;
  if (path[0] == '/') {
    out = "/";
    pos = 1;
  }
  bool parent_exists = true;
  // Example: with /data/game/save.dat on disk, /data/Game/SAVE.dat first finds game in /data, then
  // save.dat in /data/game.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string comp = path.substr(pos, slash - pos);
    // "." and ".." are copied as written, and once a folder was not found the rest of the path is
    // copied unchanged.
    if (!comp.empty() && comp != "." && comp != ".." && parent_exists) {
      std::string candidate = out + comp;
      if (!Exists(candidate)) {
        std::string found;
        std::string dir = out;
        // The root keeps its single slash; any other folder loses the trailing one before it is
        // listed.
        if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (FindIgnoringCase(dir, comp, found)) {
          comp = found;
        } else {
          parent_exists = false;  // nothing below a missing folder can exist
        }
      }
    }
    out += comp;
    if (slash < path.size()) out += '/';
    pos = slash + 1;
  }
  return out;
}

}  // namespace

void SetDriveFolder(char letter, const std::string& utf8_folder) {
  if (!IsDriveLetter(letter)) return;
  std::string f = utf8_folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  std::lock_guard<std::mutex> lock(g_drive_mutex);
  // An empty folder is stored as it is, and DriveFolder reads that as no override.
  g_drive_override[std::tolower(static_cast<unsigned char>(letter)) - 'a'] = f;
}

std::string DriveFolder(char letter) {
  if (!IsDriveLetter(letter)) return {};
  char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  std::string o = DriveOverride(lower);
  if (!o.empty()) return o;
  return DefaultDriveBase() + "/" + lower;
}

std::string ToSystemPath(std::string_view gbk_path, bool game_folder) {
  std::string p = cp::GbkToUtf8(gbk_path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.size() >= 2 && p[1] == ':' && IsDriveLetter(p[0])) {
    std::string rest = p.substr(2);
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    std::string base = DriveFolder(p[0]);
    // "C:" alone gives the drive folder, "C:\" the folder with a trailing '/', and "C:\Games"
    // gives base + "/Games"; separators right after the colon are dropped.
    p = rest.empty() ? base + (p.size() > 2 ? "/" : "") : base + "/" + rest;
  }
  if (game_folder) p = MatchCase(p);
  return p;
}

std::string FromSystemPath(std::string_view utf8_path) {
  std::string p(utf8_path);
  if (!p.empty() && p[0] == '/') {
    // The default base is the same for every drive without a folder of its own.
    const std::string default_base = DefaultDriveBase();
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      std::string base = DriveOverride(letter);
      if (base.empty()) base = default_base + "/" + letter;
      // The base must be followed by '/' or end the path, so .../drives/cc does not match drive c;
      // the first matching letter from a to z wins.
      if (p.size() >= base.size() && p.compare(0, base.size(), base) == 0 &&
          (p.size() == base.size() || p[base.size()] == '/')) {
        std::string rest = p.substr(base.size());
        if (!rest.empty()) rest.erase(0, 1);
        // For example base/x/y becomes "C:/x/y" and then "C:\x\y"; the base itself becomes "C:\".
        p = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))) + ":/" + rest;
        break;
      }
    }
  }
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return cp::Utf8ToGbk(p);
}

}  // namespace qm::platform
