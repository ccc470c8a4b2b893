#include "natives/unzip.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <unzip.h>

#include "platform/zip_memory.h"

namespace qm::natives {
namespace {

class Reader {
 public:
  explicit Reader(const std::vector<char>& bytes)
      : stream_{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0} {
    uf_ = zipmem::OpenZipInMemory(&stream_, "memory");
  }
  ~Reader() {
    if (uf_) unzClose(uf_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  unzFile get() const { return uf_; }

 private:
  zipmem::ZipMemoryStream stream_;
  unzFile uf_ = nullptr;
};

struct Entry {
  std::string raw_name;
  bool utf8 = false;
};

bool CurrentEntry(unzFile uf, Entry* e) {
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  e->raw_name.assign(info.size_filename, '\0');
  if (info.size_filename > 0 &&
      unzGetCurrentFileInfo64(uf, &info, e->raw_name.data(), info.size_filename, nullptr, 0, nullptr, 0) != UNZ_OK)
    return false;
  e->utf8 = (info.flag & (1u << 11)) != 0;
  return true;
}

bool IsFolderName(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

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

  // Every name is checked before the first byte is written.
  std::vector<std::pair<std::string, bool>> names;  // decoded relative name, is folder
  int rc = unzGoToFirstFile(uf);
  while (rc == UNZ_OK) {
    Entry e;
    if (!CurrentEntry(uf, &e)) return UnzipStatus::kBadData;
    std::string name = decode_name ? decode_name(e.raw_name, e.utf8) : e.raw_name;
    // The decoded name is the one that becomes a path (a GBK trail byte can
    // look like a backslash in the raw bytes).
    if (!IsSafeEntryName(name)) return UnzipStatus::kBadName;
    bool folder = IsFolderName(name);
    names.emplace_back(Normalise(std::move(name)), folder);
    rc = unzGoToNextFile(uf);
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) return UnzipStatus::kBadData;

  std::string base = target_dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (MakeFolders(base) != 0) return UnzipStatus::kOpenFailed;

  rc = unzGoToFirstFile(uf);
  std::vector<char> buf(1 << 16);
  for (size_t i = 0; i < names.size() && rc == UNZ_OK; ++i, rc = unzGoToNextFile(uf)) {
    const auto& [name, folder] = names[i];
    const std::string dest = base + "/" + name;
    if (folder) {
      MakeFolders(dest.substr(0, dest.find_last_not_of('/') + 1));
      continue;
    }
    size_t slash = dest.rfind('/');
    MakeFolders(dest.substr(0, slash));
    // A read-only file in the way takes the new content all the same.
    struct stat st;
    if (lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
      chmod(dest.c_str(), st.st_mode | S_IWUSR);
    if (unzOpenCurrentFile(uf) != UNZ_OK) return UnzipStatus::kBadData;
    int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      unzCloseCurrentFile(uf);
      return UnzipStatus::kOpenFailed;
    }
    UnzipStatus status = UnzipStatus::kOk;
    for (;;) {
      int n = unzReadCurrentFile(uf, buf.data(), static_cast<unsigned>(buf.size()));
      if (n < 0) {
        status = UnzipStatus::kBadData;
        break;
      }
      if (n == 0) break;
      if (write(fd, buf.data(), static_cast<size_t>(n)) != n) {
        status = UnzipStatus::kShortWrite;
        break;
      }
    }
    close(fd);
    int close_rc = unzCloseCurrentFile(uf);
    if (status == UnzipStatus::kOk && close_rc != UNZ_OK) status = UnzipStatus::kBadData;
    if (status != UnzipStatus::kOk) {
      if (status == UnzipStatus::kBadData) unlink(dest.c_str());
      return status;
    }
  }
  return UnzipStatus::kOk;
}

}  // namespace qm::natives
