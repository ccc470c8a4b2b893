/*
 * Keeps each hive as a text file and works on it as a tree of Key nodes whose maps order names
 * without regard to ASCII case. Reads go through Load, which parses a file again only when its
 * device, inode, size or modification time differ from the cached copy, and hands out a shared
 * read-only tree. Writes go through Modify, which takes the process mutex, then the hive's lock
 * file, reparses the current file, applies the change and renames a freshly written file into
 * place. SystemValue answers the paging-files value from /proc/swaps rather than from the store.
 */
#include "natives/registry_store.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "runtime/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace qm::natives::registry {
namespace {

// Only ASCII letters fold; bytes of multibyte sequences pass unchanged, so names that differ only
// there stay distinct.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::mutex g_mutex;  // guards g_folder and serialises this process's writers
// Empty means the default folder, worked out again from the environment on each use; read and
// written only under g_mutex.
std::string g_folder;

// Empty components vanish, so "A\\\\B/" and "/A/B" both give {"A","B"}, and an empty path gives no
// parts, which Find and Create take as the root itself.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Joins with backslashes only, so a header read with '/' is written back with '\'.
std::string JoinPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('\\');
    out += p;
  }
  return out;
}

// Each step uses the subkeys map's NameLess order, so "software\\maker" finds a key first written
// as "SOFTWARE\\Maker".
const Key* Find(const Key& root, std::string_view path) {
  const Key* k = &root;
  for (const auto& part : SplitPath(path)) {
    auto it = k->subkeys.find(part);
    if (it == k->subkeys.end()) return nullptr;
    k = &it->second;
  }
  return k;
}

Key* Find(Key& root, std::string_view path) { return const_cast<Key*>(Find(static_cast<const Key&>(root), path)); }

// Missing components are made on the way down and existing ones reused; a new child keeps the
// spelling given here, and WriteKey writes that spelling back.
Key& Create(Key& root, std::string_view path) {
  Key* k = &root;
  for (const auto& part : SplitPath(path)) {
    auto it = k->subkeys.find(part);
    if (it == k->subkeys.end()) {
      Key child;
      child.name = part;
      it = k->subkeys.emplace(part, std::move(child)).first;
    }
    k = &it->second;
  }
  return *k;
}

// Reads a quoted text starting at s[pos] == '"'; advances pos past the closing
// quote. False when unterminated.
bool ReadQuoted(std::string_view s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  out.clear();
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') return true;
    if (c == '\\' && pos < s.size()) {
      char e = s[pos++];
      if (e == 'n')
        out.push_back('\n');
      else if (e == 'r')
        out.push_back('\r');
      else if (e == '0')
        out.push_back('\0');
      else
        out.push_back(e);
    } else {
      out.push_back(c);
    }
  }
  return false;
}

// Escapes exactly the bytes ReadQuoted turns back, so data holding NUL, quotes or newlines
// survives the line-based file unchanged.
void WriteQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
}

// Pairs of hex digits make bytes; commas, spaces and tabs may only fall between pairs, so "01,0a"
// gives two bytes while "0,1" or an odd digit count fails. Empty input gives no bytes and
// succeeds.
bool ParseHexBytes(std::string_view s, std::string& out) {
  out.clear();
  int hi = -1;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (hi >= 0) return false;
      continue;
    }
    int d = runtime::HexDigitValue(c);
    if (d < 0) return false;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(char(hi << 4 | d));
      hi = -1;
    }
  }
  return hi < 0;
}

bool ParseValue(std::string_view rest, Value& v) {
  auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
  if (starts("sz:") || starts("expand_sz:")) {
    v.type = starts("sz:") ? kString : kExpandString;
    // pos lands on the opening quote just after the type tag's colon; text after the closing quote
    // is ignored.
    size_t pos = rest.find(':') + 1;
    return ReadQuoted(rest, pos, v.data);
  }
  if (starts("dword:")) {
    std::string_view hex = rest.substr(6);
    // At most 8 hex digits keeps the number within 32 bits; dword:0000010a gives n = 266, stored
    // little-endian as bytes 0a 01 00 00.
    if (hex.empty() || hex.size() > 8) return false;
    uint32_t n = 0;
    for (char c : hex) {
      int d = runtime::HexDigitValue(c);
      if (d < 0) return false;
      n = n << 4 | uint32_t(d);
    }
    v.type = kDword;
    v.data.assign(4, '\0');
    for (int i = 0; i < 4; ++i) v.data[i] = char(n >> (8 * i) & 0xff);
    return true;
  }
  if (starts("hex(")) {
    size_t close = rest.find("):");
    // "hex(3):" has close = 5; the bounds allow 1 to 10 digits between "hex(" and "):".
    if (close == std::string_view::npos || close <= 4 || close > 14) return false;
    uint32_t t = 0;
    for (char c : rest.substr(4, close - 4)) {
      int d = runtime::HexDigitValue(c);
      if (d < 0) return false;
      t = t << 4 | uint32_t(d);
    }
    v.type = t;
    return ParseHexBytes(rest.substr(close + 2), v.data);
  }
  return false;
}

// Depth-first; path holds the names from the root down and is restored after each child. Keys with
// no values still get a header, so empty keys survive a round trip.
void WriteKey(std::string& out, const Key& key, std::vector<std::string>& path) {
  if (!path.empty()) {
    out += "\n[";
    out += JoinPath(path);
    out += "]\n";
    for (const auto& [name, v] : key.values) {
      WriteQuoted(out, name);
      out.push_back('=');
      if (v.type == kString || v.type == kExpandString) {
        out += v.type == kString ? "sz:" : "expand_sz:";
        WriteQuoted(out, v.data);
      } else if (v.type == kDword && v.data.size() == 4) {
        char buf[16];
        uint32_t n = 0;
        for (int i = 3; i >= 0; --i) n = n << 8 | uint8_t(v.data[i]);
        snprintf(buf, sizeof buf, "dword:%08x", n);
        out += buf;
      } else {
        // e.g. type 3 with bytes 1, 2, 10 gives hex(3):01,02,0a.
        char buf[32];
        snprintf(buf, sizeof buf, "hex(%x):", v.type);
        out += buf;
        for (size_t i = 0; i < v.data.size(); ++i) {
          snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", uint8_t(v.data[i]));
          out += buf;
        }
      }
      out.push_back('\n');
    }
  }
  for (const auto& [name, sub] : key.subkeys) {
    path.push_back(sub.name);
    WriteKey(out, sub, path);
    path.pop_back();
  }
}

std::string DefaultFolder() {
  // An empty variable counts as unset; /tmp is used only when neither XDG_DATA_HOME nor HOME is
  // set.
  if (const char* env = getenv("QM_REGISTRY_DIR"); env && *env) return env;
  std::string base;
  if (const char* x = getenv("XDG_DATA_HOME"); x && *x) {
    base = x;
  } else if (const char* h = getenv("HOME"); h && *h) {
    base = std::string(h) + "/.local/share";
  } else {
    base = "/tmp";
  }
  return base + "/quillmarsh/registry";
}

// Callers hold g_mutex.
std::string FolderLocked() { return g_folder.empty() ? DefaultFolder() : g_folder; }

std::string HivePath(const std::string& folder, Hive hive) {
  return folder + (hive == Hive::LocalMachine ? "/machine.reg" : "/user.reg");
}

// A missing file reads as empty text and succeeds, so the first write creates the hive; any other
// failure returns false, so Modify writes nothing over a file it could not read.
bool ReadFile(const std::string& path, std::string& out) {
  if (platform::ReadRegularFile(path.c_str(), out)) return true;
  bool missing = errno == ENOENT;  // a missing hive is an empty one
  out.clear();
  return missing;
}

// Makes each prefix ending before a '/' past the first byte, then the whole path, with mode 0700,
// accepting existing ones: "/a/b" makes "/a" then "/a/b".
bool MakeFolders(const std::string& folder) {
  std::string cur;
  for (size_t i = 0; i <= folder.size(); ++i) {
    if (i == folder.size() || (folder[i] == '/' && i > 0)) {
      cur = folder.substr(0, i);
      if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// The temporary name carries the pid, so processes never share one; threads of this process are
// serialised by g_mutex. fsync before rename means the renamed file holds the full text, and
// rename swaps it in as one step.
bool WriteFileAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    off += size_t(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Holds the hive's lock file (flock) for one read-modify-write.
class HiveLock {
 public:
  // On an open failure fd_ stays -1 and ok() is false; flock blocks until the exclusive lock is
  // held, retrying when a signal interrupts it.
  explicit HiveLock(const std::string& hive_path) {
    fd_ = open((hive_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// g_mutex comes first (this process's threads), then the lock file (other processes); reading only
// after both are held makes the change build on the latest file. When fn returns false nothing is
// written.
template <typename Fn>
bool Modify(Hive hive, Fn&& fn) {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::string folder = FolderLocked();
  if (!MakeFolders(folder)) return false;
  std::string path = HivePath(folder, hive);
  HiveLock lock(path);
  if (!lock.ok()) return false;
  std::string text;
  if (!ReadFile(path, text)) return false;
  Key root = ParseHive(text);
  if (!fn(root)) return false;
  return WriteFileAtomic(path, WriteHive(root));
}

// The last parsed version of each hive, with the identity of the file it
// came from. Writers replace a hive by rename, so a new version is a new
// file: the scan of many keys in a row reads and parses the hive once.
struct CachedHive {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  std::shared_ptr<const Key> root;
};
std::mutex g_cache_mutex;
// Index 0 is the local-machine hive, 1 the current user's.
CachedHive g_cache[2];

// The cache counts only for the same path and the same device, inode, size and nanosecond
// modification time; a cache with no tree never matches, so the first load parses.
bool SameFile(const CachedHive& c, const std::string& path, const struct stat& st) {
  return c.root && c.path == path && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// The hive as it is on disk now (an empty one when its file is missing);
// null when it cannot be read.
std::shared_ptr<const Key> Load(Hive hive) {
  // Only the folder is read under g_mutex; the file read takes no lock, and the rename in
  // WriteFileAtomic means the opened file is a complete version.
  std::string path;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    path = HivePath(FolderLocked(), hive);
  }
  int fd = platform::OpenRegularFileForRead(path.c_str());
  // A missing file gives a fresh empty tree, which is not cached.
  if (fd < 0) return errno == ENOENT ? std::make_shared<const Key>() : nullptr;
  struct stat st {};
  // Identity comes from fstat on the open descriptor, so it describes the very file that is read
  // even if a writer renames a new one in meanwhile.
  if (fstat(fd, &st) != 0) {
    close(fd);
    return nullptr;
  }
  CachedHive& cache = g_cache[hive == Hive::LocalMachine ? 0 : 1];
  {
    std::lock_guard<std::mutex> guard(g_cache_mutex);
    if (SameFile(cache, path, st)) {
      close(fd);
      return cache.root;
    }
  }
  std::string text;
  bool ok = platform::ReadWholeFd(fd, text);
  close(fd);
  if (!ok) return nullptr;
  // Parsing runs outside the cache lock; two threads may both parse, and the later one's tree
  // stays cached.
  auto root = std::make_shared<const Key>(ParseHive(text));
  std::lock_guard<std::mutex> guard(g_cache_mutex);
  cache = CachedHive{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, root};
  return root;
}

}  // namespace

// On a common prefix the shorter name sorts first: "GAME" equals "game", and "Game" sorts before
// "game2".
bool NameLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = uint8_t(Lower(a[i])), y = uint8_t(Lower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// CRLF lines, blank lines and ';' or '#' comments are accepted. A malformed header clears current,
// so the values under it are dropped rather than added to the previous key; value lines before any
// header are ignored, a repeated name replaces the earlier value and a repeated header reopens the
// same key.
Key ParseHive(std::string_view text) {
  Key root;
  Key* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 3) {
        current = nullptr;
        continue;
      }
      current = &Create(root, line.substr(1, line.size() - 2));
      continue;
    }
    if (!current || line[0] != '"') continue;
    std::string name;
    size_t p = 0;
    if (!ReadQuoted(line, p, name) || p >= line.size() || line[p] != '=') continue;
    Value v;
    if (ParseValue(line.substr(p + 1), v)) current->values[name] = std::move(v);
  }
  return root;
}

std::string WriteHive(const Key& root) {
  // The heading is a comment line, which ParseHive skips.
  std::string out = "; Quill Marsh registry hive\n";
  std::vector<std::string> path;
  WriteKey(out, root, path);
  return out;
}

void SetFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_folder = folder;
}

// The shared tree stays alive while root is held, even if another thread replaces the cache.
std::optional<Value> QueryValue(Hive hive, std::string_view key_path, std::string_view name) {
  auto root = Load(hive);
  if (!root) return std::nullopt;
  const Key* k = Find(*root, key_path);
  if (!k) return std::nullopt;
  auto it = k->values.find(std::string(name));
  if (it == k->values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<std::string>> ListSubkeys(Hive hive, std::string_view key_path) {
  auto root = Load(hive);
  if (!root) return std::nullopt;
  const Key* k = Find(*root, key_path);
  if (!k) return std::nullopt;
  std::vector<std::string> names;
  // Map order is NameLess order, so names come sorted without regard to case, each in its
  // first-written spelling.
  for (const auto& [n, sub] : k->subkeys) names.push_back(sub.name);
  return names;
}

bool SetValue(Hive hive, std::string_view key_path, std::string_view name, const Value& value) {
  return Modify(hive, [&](Key& root) {
    Key* k = Find(root, key_path);
    if (!k) return false;
    // An existing value whose name differs only in case is overwritten and keeps its old spelling
    // as the map key.
    k->values[std::string(name)] = value;
    return true;
  });
}

bool CreateKey(Hive hive, std::string_view key_path) {
  return Modify(hive, [&](Key& root) {
    // The file is rewritten even when the key already existed.
    Create(root, key_path);
    return true;
  });
}

namespace {
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}
}  // namespace

std::optional<std::string> PagingFilesFromSwaps(std::string_view swaps_text) {
  std::string out;
  bool first_line = true, any = false;
  size_t at = 0;
  while (at < swaps_text.size()) {
    size_t end = swaps_text.find('\n', at);
    if (end == std::string_view::npos) end = swaps_text.size();
    std::string line(swaps_text.substr(at, end - at));
    at = end + 1;
    // The first line of /proc/swaps is its heading.
    if (first_line) {
      first_line = false;
      continue;
    }
    // The file name comes first; spaces in it are written as "\040".
    std::vector<std::string> fields;
    size_t p = 0;
    while (p < line.size()) {
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      size_t q = p;
      while (q < line.size() && line[q] != ' ' && line[q] != '\t') ++q;
      if (q > p) fields.push_back(line.substr(p, q - p));
      p = q;
    }
    // Only areas named by an absolute path with a size field of 1 to 15 decimal digits count.
    if (fields.size() < 3 || fields[0].empty() || fields[0][0] != '/') continue;
    const std::string& size = fields[2];
    if (size.empty() || size.size() > 15 || size.find_first_not_of("0123456789") != std::string::npos) continue;
    // e.g. 1048572 KiB gives (1048572 + 1023) / 1024 = 1024 MB, and 1 KiB gives 1.
    uint64_t mb = (std::stoull(size) + 1023) / 1024;  // whole megabytes, rounded up: an area is never 0
    std::string file;
    for (size_t k = 0; k < fields[0].size(); ++k) {
      // "\040" is four bytes, so k skips the three after the backslash.
      if (fields[0].compare(k, 4, "\\040") == 0) {
        file += ' ';
        k += 3;
      } else {
        file += fields[0][k];
      }
    }
    // A file inside a drive's folder is on that drive; any other area on the
    // first drive on the same file system, else on the first drive there is
    // (a drive whose folder is missing has no free space to speak of); with no
    // drive at all the area is left out.
    std::string shown = platform::cp::GbkToUtf8(platform::FromSystemPath(file));
    // A path that already converts to "X:\..." keeps its drive; otherwise only a regular file is
    // matched to a drive by device, so a partition always takes the fallback.
    if (shown.size() < 3 || shown[1] != ':' || shown[2] != '\\') {
      struct stat area {};
      bool placed = stat(file.c_str(), &area) == 0 && S_ISREG(area.st_mode);
      char letter = 0, fallback = 0;
      for (char c = 'A'; c <= 'Z' && !letter; ++c) {
        struct stat st {};
        if (stat(platform::DriveFolder(c).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!fallback) fallback = c;
        if (placed && st.st_dev == area.st_dev) letter = c;
      }
      if (!letter) letter = fallback;
      if (!letter) continue;
      shown = std::string(1, letter) + ":" + file;
      std::replace(shown.begin(), shown.end(), '/', '\\');
    }
    // NUL only between entries; no terminator is added at the end.
    if (any) out += '\0';
    out += shown + " " + std::to_string(mb) + " " + std::to_string(mb);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<Value> SystemValue(Hive hive, std::string_view key_path, std::string_view name) {
  static const std::string kMemory = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
  // The key path is compared part by part ignoring case, so '/' or doubled separators still match.
  if (hive != Hive::LocalMachine || !EqualsIgnoreCase(name, "PagingFiles")) return std::nullopt;
  std::vector<std::string> want = SplitPath(kMemory), got = SplitPath(key_path);
  if (want.size() != got.size()) return std::nullopt;
  for (size_t i = 0; i < want.size(); ++i)
    if (!EqualsIgnoreCase(want[i], got[i])) return std::nullopt;
  std::string text;
  // /proc/swaps is read on every call; nothing is cached.
  if (!platform::ReadRegularFile("/proc/swaps", text)) return std::nullopt;
  auto files = PagingFilesFromSwaps(text);
  if (!files) return std::nullopt;
  Value v;
  v.type = kMultiString;
  v.data = *files;
  return v;
}

}  // namespace qm::natives::registry
