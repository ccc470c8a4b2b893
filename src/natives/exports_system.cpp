/*
 * Disk, executable and font natives for the scripts. Disk space comes from statvfs through
 * QuerySpace, which a test can replace under a mutex. A path whose longest matching mount point in
 * the mount table has a network file system type reports no space at all. The slimming advice
 * reads the space of the drive named by a path's drive letter. The font list from fontconfig is
 * sorted, deduplicated and filtered, then joined into one GBK text that comes with its count.
 */
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <fontconfig/fontconfig.h>

#include "natives/binary_type.h"
#include "natives/disk_info.h"
#include "natives/exports_system.h"
#include "natives/fonts.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"

namespace qm::natives {
namespace {

// When g_space_query is set it replaces statvfs for every QuerySpace call. The mutex orders
// setting it against reading it.
std::mutex g_space_mutex;
SpaceQuery g_space_query;

// Mount-table fields escape blanks and the like as \ooo.
std::string UnescapeMount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    // Only a backslash followed by exactly three octal digits is decoded. "\040" becomes a space,
    // and any other backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(i + 1) && oct(i + 2) && oct(i + 3)) {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Type names are compared exactly, so an unknown type counts as local. So does the empty type left
// when no mount matched.
bool IsNetworkFsType(const std::string& t) {
  static const char* const kTypes[] = {
      "nfs",  "nfs4",      "cifs",       "smb3",           "smbfs", "ncpfs",       "afs",         "9p",
      "ceph", "glusterfs", "fuse.sshfs", "fuse.glusterfs", "davfs", "fuse.davfs2", "fuse.rclone", "lustre"};
  for (const char* k : kTypes)
    if (t == k) return true;
  return false;
}

// The path with its nearest existing ancestor resolved (links, "..") and the
// missing rest appended as given.
std::string ResolveExisting(const std::string& path) {
  // Strips one component at a time from the end until realpath succeeds, then appends the stripped
  // part again. Example: for "/a/lnk/new/f" where only /a/lnk exists, the real path of /a/lnk is
  // returned plus "/new/f". A path with no resolvable prefix comes back unchanged.
  std::string head = path, rest;
  while (!head.empty()) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf)) {
      std::string out = buf;
      if (!rest.empty()) out += (out == "/" ? "" : "/") + rest;
      return out;
    }
    size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) break;
    std::string tail = head.substr(slash + 1);
    rest = rest.empty() ? tail : tail + "/" + rest;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
  return path;
}

}  // namespace

bool QuerySpace(const std::string& system_path, uint64_t& available, uint64_t& total) {
  {
    std::lock_guard<std::mutex> lock(g_space_mutex);
    // The test hook runs while the mutex is held; statvfs below runs without it.
    if (g_space_query) return g_space_query(system_path, available, total);
  }
  struct statvfs st {};
  if (statvfs(system_path.c_str(), &st) != 0) return false;
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize. Both values are
  // widened to 64 bits before multiplying.
  available = uint64_t(st.f_bavail) * st.f_frsize;
  total = uint64_t(st.f_blocks) * st.f_frsize;
  return true;
}

void SetSpaceQueryForTest(SpaceQuery query) {
  std::lock_guard<std::mutex> lock(g_space_mutex);
  g_space_query = std::move(query);
}

// Every mount whose directory is the path or one of its ancestors is a candidate, and the longest
// one wins. The >= lets a later line for the same directory win. Example: "/" as ext4 and
// "/mnt/share" as nfs make "/mnt/share/x" network, while "/mnt/sharex" matches only "/".
bool IsNetworkPath(const std::string& system_path, const std::string& mounts_file) {
  std::string real = ResolveExisting(system_path);
  std::ifstream in(mounts_file);
  std::string line, best_type;
  size_t best_len = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, dir, type;
    if (!(fields >> dev >> dir >> type)) continue;
    dir = UnescapeMount(dir);
    bool under = dir == "/" || real == dir ||
                 (real.size() > dir.size() && real.compare(0, dir.size(), dir) == 0 && real[dir.size()] == '/');
    if (under && dir.size() >= best_len) {
      best_len = dir.size();
      best_type = type;
    }
  }
  return IsNetworkFsType(best_type);
}

// Both sizes are cut to whole GiB. Advice (-1) needs at least 50 GiB free and at least a fifth of
// the disk free, and a total below 1 GiB gives 0. Example: 60 GiB free of 500 is 0.12, giving 0;
// 120 of 500 gives -1.
int32_t SuggestSlim(uint64_t available, uint64_t total) {
  uint32_t free_gib = uint32_t(available >> 30);
  uint32_t total_gib = uint32_t(total >> 30);
  if (free_gib < 50) return 0;
  if (total_gib == 0 || float(free_gib) / float(total_gib) < 0.2f) return 0;
  return -1;
}

std::optional<DiskSpace> DiskSpaceOf(const std::string& gbk_path) {
  std::string sys = platform::ToSystemPath(gbk_path);
  // A network path returns before QuerySpace, so statvfs never runs on it.
  if (IsNetworkPath(sys)) return std::nullopt;
  uint64_t avail = 0, total = 0;
  if (!QuerySpace(sys, avail, total)) return std::nullopt;
  // Whole kibibytes, then megabytes with a fraction.
  return DiskSpace{double(avail >> 10) / 1024.0, double(total >> 10) / 1024.0};
}

// Keeps the text up to and including the first ':' and adds a backslash, so "D:\games\x" asks
// about "D:\". Any failure gives 0, meaning no advice.
int32_t SuggestSlimFor(const std::string& gbk_path) {
  const size_t colon = gbk_path.find(':');
  if (colon == std::string::npos) return 0;
  std::string drive = gbk_path.substr(0, colon + 1);
  uint64_t avail = 0, total = 0;
  if (!QuerySpace(platform::ToSystemPath(drive + "\\"), avail, total)) return 0;
  return SuggestSlim(avail, total);
}

std::optional<FontList> InstalledFontList() {
  // The installed fonts as the system's font list gives them: a display
  // name with its format in brackets, ':' and the font file.
  FcPattern* pattern = FcPatternCreate();
  // Both full name and family are requested because the family stands in when a font has no full
  // name. A font with no file, or with neither name, is skipped.
  FcObjectSet* objects = FcObjectSetBuild(FC_FULLNAME, FC_FAMILY, FC_STYLE, FC_FILE, FC_FONTFORMAT, nullptr);
  FcFontSet* set = (pattern && objects) ? FcFontList(nullptr, pattern, objects) : nullptr;
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  if (!set) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> fonts;
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* f = set->fonts[i];
    FcChar8* file = nullptr;
    FcChar8* name = nullptr;
    FcChar8* format = nullptr;
    if (FcPatternGetString(f, FC_FILE, 0, &file) != FcResultMatch) continue;
    if (FcPatternGetString(f, FC_FULLNAME, 0, &name) != FcResultMatch &&
        FcPatternGetString(f, FC_FAMILY, 0, &name) != FcResultMatch)
      continue;
    FcPatternGetString(f, FC_FONTFORMAT, 0, &format);
    std::string display = reinterpret_cast<const char*>(name);
    // Only the CFF format is labelled OpenType; any other format, or a missing one, is labelled
    // TrueType.
    bool cff = format && strcmp(reinterpret_cast<const char*>(format), "CFF") == 0;
    display += cff ? " (OpenType)" : " (TrueType)";
    fonts.emplace_back(display, reinterpret_cast<const char*>(file));
  }
  FcFontSetDestroy(set);
  // Sorting on display name and then file puts equal pairs next to each other for unique. The
  // result is in byte order of the UTF-8 display names.
  std::sort(fonts.begin(), fonts.end());
  fonts.erase(std::unique(fonts.begin(), fonts.end()), fonts.end());
  FontList list;
  for (const auto& [display, file] : fonts) {
    // A name containing "Bold" or "Italic" anywhere is left out. Each kept entry ends with '|', so
    // the text has a trailing separator, and count includes only kept entries.
    if (display.find("Bold") != std::string::npos || display.find("Italic") != std::string::npos) continue;
    list.text += platform::cp::Utf8ToGbk(display) + ":" + platform::cp::Utf8ToGbk(file) + "|";
    ++list.count;
  }
  return list;
}

}  // namespace qm::natives

QM_EXPORT bool qm_get_binary_type(const char* path, int32_t* type) {
  return qm::runtime::ExportBarrier<bool>(
      false,
      [&]() -> bool {
        int32_t kind = 0;
        bool ok = path && qm::natives::ClassifyBinary(qm::platform::ToSystemPath(path), kind);
        // On failure *type is set to 0, and the second handler does the same, so the script never
        // reads a stale kind.
        if (type) *type = ok ? kind : 0;
        return ok;
      },
      [&] {
        if (type) *type = 0;
      });
}

QM_EXPORT bool qm_disk_freespace(const char* path, double* freeMegaBytes, double* totalMegaBytes) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    // Both outputs are zeroed first, so they read 0 whenever false comes back.
    if (freeMegaBytes) *freeMegaBytes = 0;
    if (totalMegaBytes) *totalMegaBytes = 0;
    if (!path) return false;
    const std::optional<qm::natives::DiskSpace> space = qm::natives::DiskSpaceOf(path);
    if (space && freeMegaBytes) *freeMegaBytes = space->free_megabytes;
    if (space && totalMegaBytes) *totalMegaBytes = space->total_megabytes;
    return space.has_value();
  });
}

QM_EXPORT int32_t qm_suggest_slim(const char* path) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    if (!path) return 0;
    return qm::natives::SuggestSlimFor(path);
  });
}

QM_EXPORT int32_t qm_build_font_path(char* fontPath, int32_t len, int32_t* outLen) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (!fontPath || len <= 0) {
      qm::runtime::LogInvalidParameter("qm_build_font_path");
      return -1;
    }
    const std::optional<qm::natives::FontList> fonts = qm::natives::InstalledFontList();
    if (!fonts) return -1;
    // There must be room for the text and its NUL, and the comparison uses 64 bits so it cannot
    // overflow. Example: a 100-byte list needs len 101; with len 100, *outLen becomes 101 and the
    // answer is -2.
    if (int64_t(len) - 1 < int64_t(fonts->text.size())) {
      if (outLen) *outLen = int32_t(fonts->text.size() + 1);
      return -2;
    }
    memcpy(fontPath, fonts->text.c_str(), fonts->text.size() + 1);
    return fonts->count;
  });
}
