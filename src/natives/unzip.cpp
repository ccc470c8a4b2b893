#include "natives/unzip.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unzip.h>

#include "platform/regular_file.h"
#include "platform/unique_fd.h"
#include "platform/zip_memory.h"

namespace qm::natives {
namespace {

using qm::platform::UniqueFd;

class Reader {
 public:
  explicit Reader(const std::vector<char>& bytes)
      : stream_{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0} {
    uf_ = platform::zipmem::OpenZipInMemory(&stream_, "memory");
  }
  ~Reader() {
    if (uf_) unzClose(uf_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  unzFile get() const { return uf_; }

 private:
  platform::zipmem::ZipMemoryStream stream_;
  unzFile uf_ = nullptr;
};

struct Entry {
  std::string raw_name;
  bool utf8 = false;
  uint64_t size = 0;  // the declared uncompressed size
};

bool CurrentEntry(unzFile uf, Entry* e) {
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  e->raw_name.assign(info.size_filename, '\0');
  if (info.size_filename > 0 &&
      unzGetCurrentFileInfo64(uf, &info, e->raw_name.data(), info.size_filename, nullptr, 0, nullptr, 0) != UNZ_OK)
    return false;
  e->utf8 = (info.flag & (1u << 11)) != 0;
  e->size = info.uncompressed_size;
  return true;
}

bool IsFolderName(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

int MakeFolders(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    }
  }
  return 0;
}

std::string Normalise(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// Opens the folder `rel` ('/'-separated, relative) below the folder `root`,
// one component at a time and never through a link; missing folders are
// made. -1 when a component is a link, a file, or cannot be made.
int OpenFolderBelow(int root, std::string_view rel) {
  int cur = dup(root);
  if (cur < 0) return -1;
  fcntl(cur, F_SETFD, FD_CLOEXEC);
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string comp(rel.substr(start, end - start));
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    int next = openat(cur, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      mkdirat(cur, comp.c_str(), 0777);
      next = openat(cur, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    close(cur);
    if (next < 0) return -1;
    cur = next;
  }
  return cur;
}

// Creates or truncates the file `leaf` of the folder `dir` for writing. A
// link in its place is removed, never written through; a read-only file
// takes the new content all the same; a FIFO, device or folder fails.
int CreateEntryFile(int dir, const char* leaf) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st;
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        if (unlinkat(dir, leaf, 0) != 0) return -1;
      } else if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
        fchmodat(dir, leaf, (st.st_mode & 07777) | S_IWUSR, 0);
      }
    }
    int fd = platform::OpenRegularFileAt(dir, leaf, O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      if (ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
      }
      return fd;
    }
    if (errno != ELOOP) return -1;  // a link made in between: once more
  }
  return -1;
}

// The free space of the file system that holds `path`, or of its nearest
// existing parent when it does not exist yet.
bool FreeSpace(std::string path, uint64_t* bytes) {
  for (;;) {
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) == 0) {
      *bytes = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
      return true;
    }
    if (errno != ENOENT && errno != ENOTDIR) return false;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
      path.assign(1, '.');
    else if (slash == 0)
      path.assign(1, '/');
    else
      path.resize(slash);
  }
}

}  // namespace

bool IsSafeEntryName(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // "C:" and the like
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

UnzipStatus UnzipToFolder(const std::vector<char>& bytes, const std::string& target_dir,
                          const EntryNameDecoder& decode_name) {
  if (bytes.empty()) return UnzipStatus::kNotZip;
  Reader reader(bytes);
  unzFile uf = reader.get();
  if (!uf) return UnzipStatus::kNotZip;

  // Every name is checked, and the declared sizes are summed, before the
  // first byte is written.
  struct Item {
    std::string name;  // decoded relative name
    bool folder;
    uint64_t size;
  };
  std::vector<Item> items;
  uint64_t total = 0;
  int rc = unzGoToFirstFile(uf);
  while (rc == UNZ_OK) {
    Entry e;
    if (!CurrentEntry(uf, &e)) return UnzipStatus::kBadData;
    std::string name = decode_name ? decode_name(e.raw_name, e.utf8) : e.raw_name;
    // The decoded name is the one that becomes a path (a GBK trail byte can
    // look like a backslash in the raw bytes).
    if (!IsSafeEntryName(name)) return UnzipStatus::kBadName;
    bool folder = IsFolderName(name);
    if (!folder) total = e.size > UINT64_MAX - total ? UINT64_MAX : total + e.size;
    items.push_back({Normalise(std::move(name)), folder, e.size});
    rc = unzGoToNextFile(uf);
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) return UnzipStatus::kBadData;

  std::string base = target_dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  uint64_t free_bytes = 0;
  if (FreeSpace(base, &free_bytes) && total > free_bytes) return UnzipStatus::kNoSpace;
  if (MakeFolders(base) != 0) return UnzipStatus::kOpenFailed;
  // Below the target folder nothing is reached through a link: every path
  // is walked from the folder's descriptor, component by component.
  UniqueFd root(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return UnzipStatus::kOpenFailed;

  rc = unzGoToFirstFile(uf);
  std::vector<char> buf(1 << 16);
  for (size_t i = 0; i < items.size() && rc == UNZ_OK; ++i, rc = unzGoToNextFile(uf)) {
    const Item& item = items[i];
    if (item.folder) {
      UniqueFd dir(OpenFolderBelow(root.get(), item.name));
      if (dir.get() < 0) return UnzipStatus::kOpenFailed;
      continue;
    }
    size_t slash = item.name.rfind('/');
    std::string leaf = slash == std::string::npos ? item.name : item.name.substr(slash + 1);
    std::string_view folder =
        slash == std::string::npos ? std::string_view() : std::string_view(item.name).substr(0, slash);
    UniqueFd parent(OpenFolderBelow(root.get(), folder));
    if (parent.get() < 0) return UnzipStatus::kOpenFailed;
    if (unzOpenCurrentFile(uf) != UNZ_OK) return UnzipStatus::kBadData;
    UniqueFd out(CreateEntryFile(parent.get(), leaf.c_str()));
    if (out.get() < 0) {
      unzCloseCurrentFile(uf);
      return UnzipStatus::kOpenFailed;
    }
    UnzipStatus status = UnzipStatus::kOk;
    uint64_t written = 0;
    for (;;) {
      int n = unzReadCurrentFile(uf, buf.data(), static_cast<unsigned>(buf.size()));
      if (n < 0) {
        status = UnzipStatus::kBadData;
        break;
      }
      if (n == 0) break;
      // An entry never grows past the size it declares.
      if (static_cast<uint64_t>(n) > item.size - written) {
        status = UnzipStatus::kBadData;
        break;
      }
      if (write(out.get(), buf.data(), static_cast<size_t>(n)) != n) {
        status = UnzipStatus::kShortWrite;
        break;
      }
      written += static_cast<uint64_t>(n);
    }
    if (status == UnzipStatus::kOk && written != item.size) status = UnzipStatus::kBadData;
    out.Reset();
    int close_rc = unzCloseCurrentFile(uf);
    if (status == UnzipStatus::kOk && close_rc != UNZ_OK) status = UnzipStatus::kBadData;
    if (status != UnzipStatus::kOk) {
      if (status == UnzipStatus::kBadData) unlinkat(parent.get(), leaf.c_str(), 0);
      return status;
    }
  }
  return UnzipStatus::kOk;
}

}  // namespace qm::natives
