/*
 * Reads and writes INI-style settings files: "[section]" lines followed by "key=value" lines, with
 * section and key names compared without regard to ASCII case. Every public call holds one
 * process-wide mutex, reads the whole file and splits it into lines; lines before any section
 * header belong to no section. Reads return the first matching key, or every key of the section. A
 * write edits the line list, joins the lines again with a single line-end style, and replaces the
 * link target's file through a temporary file and a rename.
 */
#include "runtime/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/readonly.h"
#include "platform/regular_file.h"
#include "runtime/text.h"

namespace qm::runtime {

namespace {

// Serialises the readers against the read-modify-write in ProfileWriteString within this process
// only.
std::mutex g_profile_mutex;

// Compares byte by byte through tolower in the current C locale, so "Main" and "MAIN" match.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Lines without their line ends.
std::vector<std::string> SplitLines(const std::string& data) {
  // A final line end does not make an empty last line: "a\n" gives one line, "a\n\nb" gives three,
  // and empty data gives none. Only one trailing CR is removed from each line.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    std::string line = data.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// Section name of a "[name]" line.
std::optional<std::string> SectionOf(const std::string& line) {
  std::string t = Trim(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  size_t close = t.find(']');
  // A header missing its ']' takes the rest of the line as its name; text after a ']' is ignored,
  // so "[ main ]x" names "main".
  if (close == std::string::npos) return Trim(t.substr(1));
  return Trim(t.substr(1, close - 1));
}

bool KeyOf(const std::string& line, std::string& key, std::string& value) {
  // The key ends at the first '=', so "a=b=c" has key "a" and value "b=c"; a line without '=' is
  // not a key line.
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  // One pair of matching quotes is removed, so "\"x\"" gives x, while a value like 'x" keeps both
  // quote characters.
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
    value = value.substr(1, value.size() - 2);
  return true;
}

// Calls `visit(key, value)` for each key line of the section, in file order,
// until it returns false. A file that cannot be read has no keys.
template <typename Visit>
void ForEachKey(const std::string& section, const std::string& path, Visit visit) {
  std::string data;
  if (!platform::ReadRegularFile(path.c_str(), data)) return;
  bool in_section = false;
  for (const std::string& line : SplitLines(data)) {
    if (auto s = SectionOf(line)) {
      // A section name that appears again re-enters the section, so keys from every block of that
      // name are visited.
      in_section = SameName(*s, section);
      continue;
    }
    std::string k, v;
    if (in_section && KeyOf(line, k, v) && !visit(k, v)) return;
  }
}

std::optional<std::string> Lookup(const std::string& section, const std::string& key, const std::string& path) {
  std::optional<std::string> found;
  ForEachKey(section, path, [&](const std::string& k, const std::string& v) {
    if (!SameName(k, key)) return true;
    found = v;
    return false;
  });
  return found;
}

// The file a settings path stands for: a link (or a chain of links, dangling
// or not) is followed to its final target, so that a write replaces the
// target and the link stays. A path that is no link comes back unchanged.
std::string ResolveLinks(const std::string& sys_path) {
  // Follows at most 40 links; after that the last path reached is returned.
  std::string path = sys_path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char resolved[PATH_MAX];
    // When the whole chain resolves, realpath gives the final target in one step.
    if (::realpath(path.c_str(), resolved)) return resolved;
    // A dangling link: its target is made by the write.
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    // A failed read, or a target as long as the buffer (so possibly cut short), leaves the link
    // path itself as the result.
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
    target.resize(static_cast<size_t>(n));
    // A relative target is relative to the link's own folder, so it is joined to the part of the
    // path up to its last '/'.
    if (target[0] != '/') {
      size_t slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    path = target;
  }
  return path;
}

bool WriteWhole(const std::string& sys_path, const std::string& data, mode_t mode) {
  // The temporary file sits beside the file it replaces (same folder, so
  // the rename stays on one file system); a stale one, or a link in its
  // place, is removed, never written through.
  std::string tmp = sys_path + ".qmtmp";
  ::unlink(tmp.c_str());
  // O_EXCL with O_NOFOLLOW makes the open fail rather than reuse a file or a link that appeared
  // after the unlink.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      // errno is saved across close and unlink so that the caller sees the write's error.
      errno = e;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  ::fchmod(fd, mode);
  ::fsync(fd);
  ::close(fd);
  // The rename replaces the old file in one step, so a reader sees either the old content or the
  // whole new content.
  if (::rename(tmp.c_str(), sys_path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return false;
  }
  return true;
}

}  // namespace

int32_t ProfileGetInt(const std::string& section, const std::string& key, int32_t default_value,
                      const std::string& path) {
  // Parsing follows the key's value: an optional sign, then hex after "0x" or leading decimal
  // digits. A present key whose value has no digits gives 0, not the default.
  std::lock_guard<std::mutex> lock(g_profile_mutex);
  auto v = Lookup(section, key, path);
  if (!v) return default_value;
  const char* p = v->c_str();
  bool neg = false;
  if (*p == '-' || *p == '+') neg = (*p++ == '-');
  long long n = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    // strtoll stops at the first character that is not a hex digit, so "0x1Fz" gives 31.
    n = std::strtoll(p + 2, nullptr, 16);
  } else {
    while (*p >= '0' && *p <= '9' && n < 0x100000000LL) n = n * 10 + (*p++ - '0');
  }
  // The decimal loop stops once n reaches 2^32, so it cannot overflow. The result keeps the low 32
  // bits: "4294967295" gives -1 and "-5" gives -5.
  return static_cast<int32_t>(static_cast<uint32_t>(neg ? -n : n));
}

std::string ProfileGetString(const std::string& section, const std::string& key, const std::string& default_value,
                             const std::string& path, size_t buffer_size) {
  std::lock_guard<std::mutex> lock(g_profile_mutex);
  std::string v = Lookup(section, key, path).value_or(default_value);
  // The result is cut to `buffer_size - 1` bytes, as for a C buffer that keeps a terminator; the
  // default is cut too, and a size of 0 gives an empty string.
  size_t max = buffer_size > 0 ? buffer_size - 1 : 0;
  if (v.size() > max) v.resize(max);
  return v;
}

// Pairs come back in file order, duplicates included, from every block of the section's name.
std::vector<std::pair<std::string, std::string>> ProfileGetSection(const std::string& section,
                                                                   const std::string& path) {
  std::lock_guard<std::mutex> lock(g_profile_mutex);
  std::vector<std::pair<std::string, std::string>> pairs;
  ForEachKey(section, path, [&](const std::string& k, const std::string& v) {
    pairs.emplace_back(k, v);
    return true;
  });
  return pairs;
}

bool ProfileWriteString(const std::string& section, const std::string& key, const char* value,
                        const std::string& path) {
  std::lock_guard<std::mutex> lock(g_profile_mutex);
  // The lookups and the write both go to the file the link chain ends at, so the links themselves
  // stay in place.
  std::string sys = ResolveLinks(path);
  mode_t mode = 0644;
  struct stat st;
  std::string data;
  if (::stat(sys.c_str(), &st) == 0) {
    if (platform::IsReadOnlySystemPath(sys.c_str()) || S_ISDIR(st.st_mode)) {
      errno = EACCES;
      return false;
    }
    // The permission bits of the file are kept for its replacement; a file that does not yet exist
    // starts empty with mode 0644.
    mode = st.st_mode & 07777;
    if (!platform::ReadRegularFile(sys.c_str(), data)) return false;
  }
  // A new or empty file, or one with any CRLF in it, is written with CRLF; otherwise with LF.
  // Every line of the output gets this line end.
  const char* eol = (data.empty() || data.find("\r\n") != std::string::npos) ? "\r\n" : "\n";
  std::vector<std::string> lines = SplitLines(data);
  std::string new_line = value ? key + "=" + value : std::string();

  bool in_section = false;
  long section_at = -1, last_in_section = -1, key_at = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto s = SectionOf(lines[i])) {
      // Only the first block of the section is searched: the next header after it ends the scan,
      // even if the same name appears again later.
      if (section_at >= 0 && in_section) break;  // left our section
      in_section = SameName(*s, section);
      if (in_section) section_at = last_in_section = static_cast<long>(i);
      continue;
    }
    if (!in_section) continue;
    std::string k, v;
    if (KeyOf(lines[i], k, v) && SameName(k, key)) {
      key_at = static_cast<long>(i);
      break;
    }
    // Blank lines are not counted, so a new key goes right after the section's last non-blank
    // line, ahead of the blank lines that separate it from the next section.
    if (!Trim(lines[i]).empty()) last_in_section = static_cast<long>(i);
  }
  if (key_at >= 0) {
    if (value) {
      // The whole line is replaced by "key=value" with no spaces or quotes, whatever the old line
      // looked like.
      lines[key_at] = new_line;
    } else {
      lines.erase(lines.begin() + key_at);
    }
  } else if (value) {
    if (section_at >= 0) {
      lines.insert(lines.begin() + last_in_section + 1, new_line);
    } else {
      // A missing section is appended at the end of the file, followed by the new key line.
      lines.push_back("[" + section + "]");
      lines.push_back(new_line);
    }
  } else {
    // Removing a key that is not there succeeds without touching the file, even when the file does
    // not exist.
    return true;  // nothing to remove
  }
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += eol;
  }
  return WriteWhole(sys, out, mode);
}

}  // namespace qm::runtime
