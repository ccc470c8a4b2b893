#include "patching/patch_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "patching/exports_patching.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"
#include "runtime/export_guard.h"
#include "runtime/md5.h"

namespace qm::patching {

namespace {

using Digest = std::array<uint8_t, 16>;
constexpr int32_t kMaxNameLength = 1023;
constexpr size_t kMessageSize = 4096;

using Fd = platform::UniqueFd;

// An entry name split into folders and a last component, as file-system
// (UTF-8) names.
struct EntryName {
  std::vector<std::string> dirs;
  std::string leaf;
};

// Splits a GBK name; false for names that would leave the target folder
// (absolute, drive, "." or ".." components) or that hold a NUL byte.
bool ParseName(const std::string& gbk, EntryName* out) {
  if (gbk.empty() || gbk.find('\0') != std::string::npos) return false;
  std::string name = platform::cp::GbkToUtf8(gbk);
  if (name[0] == '/' || name[0] == '\\') return false;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  if (parts.empty()) return false;
  for (const std::string& p : parts) {
    if (p == "." || p == ".." || p.find(':') != std::string::npos) return false;
  }
  out->leaf = parts.back();
  parts.pop_back();
  out->dirs = std::move(parts);
  return true;
}

// The name of an entry of `dir` that matches `name`: the exact name when it
// exists, else an entry that differs only in ASCII case, else `name`.
std::string ResolveComponent(int dir, const std::string& name) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return name;
  int dup_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) return name;
  DIR* d = fdopendir(dup_fd);
  if (!d) {
    close(dup_fd);
    return name;
  }
  std::string found = name;
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// The applier's fixed texts as the scripts take them: GBK, the encoding of
// the names put into them, so that a message is GBK throughout. The sources
// hold them as UTF-8; each is converted once and kept for the process.
const char* Gbk(const char* utf8) {
  static std::mutex mutex;
  static auto* texts = new std::map<const char*, std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  auto it = texts->find(utf8);
  if (it == texts->end()) it = texts->emplace(utf8, platform::cp::Utf8ToGbk(utf8)).first;
  return it->second.c_str();
}

struct Applier {
  std::string target_gbk;
  patch_call_back pcb;
  patch_result_call_back pscb;
  void* context;
  const PatchOptions& options;

  Fd root;
  int root_error = 0;
  std::map<std::string, std::pair<Digest, Digest>> checksums;
  std::vector<std::string> folders;

  Applier(const char* target, patch_call_back p, patch_result_call_back r, void* ctx, const PatchOptions& o)
      : target_gbk(target), pcb(p), pscb(r), context(ctx), options(o) {}

  // `fmt` is one of the fixed texts below, already GBK (see Gbk).
  void Report(int code, const char* fmt, ...) {
    char msg[kMessageSize + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (pscb) pscb(code, msg, context);
  }

  void Stage(const char* stage) {
    if (options.stage_hook) options.stage_hook(stage, options.hook_context);
  }

  std::string FullPath(const std::string& name) const {
    // The target folder is a folder whether or not its text ends in a
    // separator; messages show the two texts joined.
    return target_gbk + name;
  }

  // Opens the folder that holds the entry, walking from the target folder
  // without following links. With `create`, missing folders are made.
  Fd OpenParent(const EntryName& n, bool create, int* err) {
    if (!root.valid()) {
      *err = root_error ? root_error : ENOENT;
      return Fd();
    }
    Fd cur(dup(root.get()));
    if (!cur.valid()) {
      *err = errno;
      return Fd();
    }
    fcntl(cur.get(), F_SETFD, FD_CLOEXEC);
    for (const std::string& comp : n.dirs) {
      std::string real = ResolveComponent(cur.get(), comp);
      int fd = openat(cur.get(), real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        mkdirat(cur.get(), real.c_str(), 0777);
        fd = openat(cur.get(), real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        *err = errno;
        // A link on the way is refused, never taken as a missing folder.
        struct stat st;
        if (fstatat(cur.get(), real.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) *err = ELOOP;
        return Fd();
      }
      cur = Fd(fd);
    }
    *err = 0;
    return cur;
  }

  // A fresh ".patched" file: whatever had that name before (a stale file,
  // a link) is removed, never written through.
  static int CreateTemp(int parent, const std::string& tmp_leaf) {
    int fd = openat(parent, tmp_leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && unlinkat(parent, tmp_leaf.c_str(), 0) == 0)
      fd = openat(parent, tmp_leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd;
  }

  static bool DigestOf(int fd, Digest* d) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return runtime::Md5OfFd(fd, d->data());
  }

  // Decodes `delta` into the ".patched" file `out_fd` and syncs it. On
  // failure reports it and removes the file.
  bool Decode(VcdInput* delta, int source_fd, int parent, const std::string& tmp_leaf, int out_fd,
              const std::string& name) {
    std::string diag;
    int rc = DecodeDeltaStreamToFile(delta, source_fd, out_fd, &diag, options.max_output);
    if (rc == 0 && fsync(out_fd) != 0) rc = kVcdShortWrite;
    if (rc != 0) {
      Report(kPatchDecodeFailed, Gbk("更新文件(%s)错误"), name.c_str());
      if (unlinkat(parent, tmp_leaf.c_str(), 0) != 0) Report(kPatchDeleteFailed, Gbk("删除文件(%s)错误"), name.c_str());
      return false;
    }
    return true;
  }

  bool Add(const std::string& name, VcdInput* delta) {
    bool is_dir = name.back() == '/';
    EntryName n;
    bool valid = ParseName(name, &n);
    int err = 0;
    Fd parent;
    if (valid) parent = OpenParent(n, true, &err);
    if (is_dir) {
      Report(kPatchProgress, Gbk("新添目录: %s"), name.c_str());
      if (!valid || !parent.valid() ||
          (mkdirat(parent.get(), ResolveComponent(parent.get(), n.leaf).c_str(), 0777) != 0 && errno != EEXIST)) {
        Report(kPatchMkdirFailed, Gbk("%s"), name.c_str());
        return false;
      }
      return true;
    }
    Report(kPatchProgress, Gbk("新添文件: %s"), name.c_str());
    std::string full = FullPath(name);
    if (!valid || !parent.valid()) {
      Report(kPatchOpenFailed, Gbk("打开文件(%s)失败"), full.c_str());
      return false;
    }
    // The existing file stays untouched until the new content has passed
    // its check; the delta is decoded against an empty source.
    std::string leaf = ResolveComponent(parent.get(), n.leaf);
    // What could not be opened for writing (a folder, a read-only file)
    // is not replaced either.
    struct stat st;
    if (fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR))) {
      Report(kPatchOpenFailed, Gbk("打开文件(%s)失败"), full.c_str());
      return false;
    }
    std::string tmp_leaf = leaf + ".patched";
    Fd out(CreateTemp(parent.get(), tmp_leaf));
    if (!out.valid()) {
      Report(kPatchOpenFailed, Gbk("打开文件(%s)失败"), (full + ".patched").c_str());
      return false;
    }
    if (!Decode(delta, -1, parent.get(), tmp_leaf, out.get(), name)) return false;
    auto it = checksums.find(name);
    if (it == checksums.end()) return false;
    Digest d;
    if (!DigestOf(out.get(), &d) || d != it->second.second) {
      Report(kPatchAfterDigest, Gbk("文件(%s)更新后, 校验失败"), name.c_str());
      return false;
    }
    out.Reset();
    Stage("replace");
    if (renameat(parent.get(), tmp_leaf.c_str(), parent.get(), leaf.c_str()) != 0) {
      Report(kPatchMoveFailed, Gbk("移动文件(%s)失败"), full.c_str());
      return false;
    }
    return true;
  }

  bool Delete(const std::string& name) {
    if (name.back() == '/') {
      folders.push_back(name);
      return true;
    }
    Report(kPatchProgress, Gbk("删除文件(%s)"), name.c_str());
    EntryName n;
    if (!ParseName(name, &n)) {
      Report(kPatchDeleteFailed, Gbk("删除文件(%s)失败"), name.c_str());
      return false;
    }
    int err = 0;
    Fd parent = OpenParent(n, false, &err);
    if (!parent.valid()) {
      if (err == ENOENT || err == ENOTDIR) return true;  // nothing there to delete
      Report(kPatchDeleteFailed, Gbk("删除文件(%s)失败"), name.c_str());
      return false;
    }
    // A file named in another case is removed only when the package vouches
    // for its bytes (its digest before the update); otherwise the name must
    // be exact, so a file that merely shares the name in another case stays.
    auto it = checksums.find(name);
    std::string leaf = it != checksums.end() ? ResolveComponent(parent.get(), n.leaf) : n.leaf;
    struct stat st;
    bool exists = fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists) return true;
    if (it != checksums.end()) {
      Fd f(platform::OpenRegularFileAt(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW));
      Digest d;
      if (!f.valid() || !DigestOf(f.get(), &d) || d != it->second.first) {
        Report(kPatchBeforeDigest, Gbk("文件(%s)在更新前， 校验码错误"), name.c_str());
        return false;
      }
    }
    if (unlinkat(parent.get(), leaf.c_str(), 0) != 0) {
      Report(kPatchDeleteFailed, Gbk("删除文件(%s)失败"), name.c_str());
      return false;
    }
    return true;
  }

  bool Update(const std::string& name, VcdInput* delta) {
    Report(kPatchProgress, Gbk("更新文件(%s)"), name.c_str());
    auto it = checksums.find(name);
    if (it == checksums.end()) return false;
    const Digest& before = it->second.first;
    const Digest& after = it->second.second;
    std::string full = FullPath(name);
    EntryName n;
    int err = 0;
    Fd parent;
    if (ParseName(name, &n)) parent = OpenParent(n, false, &err);
    std::string leaf = parent.valid() ? ResolveComponent(parent.get(), n.leaf) : std::string();
    Fd src;
    if (parent.valid()) src = Fd(platform::OpenRegularFileAt(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW));
    Digest d;
    if (!src.valid() || !DigestOf(src.get(), &d) || (d != before && d != after)) {
      Report(kPatchBeforeDigest, Gbk("文件(%s)更新前，校验错误"), name.c_str());
      return false;
    }
    if (d == after) return true;  // already up to date
    struct stat st;
    if (fstat(src.get(), &st) != 0) {
      Report(kPatchOpenFailed, Gbk("打开文件(%s)错误"), full.c_str());
      return false;
    }
    std::string tmp_leaf = leaf + ".patched";
    Fd out(CreateTemp(parent.get(), tmp_leaf));
    if (!out.valid()) {
      Report(kPatchOpenFailed, Gbk("打开文件(%s)错误"), (full + ".patched").c_str());
      return false;
    }
    if (!Decode(delta, src.get(), parent.get(), tmp_leaf, out.get(), name)) return false;
    Digest nd;
    if (!DigestOf(out.get(), &nd) || nd != after) {
      Report(kPatchAfterDigest, Gbk("文件(%s)更新后，校验出错"), name.c_str());
      return false;
    }
    // The new file keeps the old one's permissions, writable by its owner.
    fchmod(out.get(), (st.st_mode & 07777) | S_IWUSR);
    out.Reset();
    src.Reset();
    Stage("replace");
    if (renameat(parent.get(), tmp_leaf.c_str(), parent.get(), leaf.c_str()) != 0) {
      Report(kPatchMoveFailed, Gbk("移动文件(%s)错误"), full.c_str());
      return false;
    }
    return true;
  }

  // Reads the entries of a checksum record; false when one runs past the
  // payload or has a bad name length.
  bool Checksums(const uint8_t* p, size_t len) {
    size_t off = 0;
    while (off < len) {
      if (len - off < 4) return false;
      int32_t n;
      memcpy(&n, p + off, 4);
      off += 4;
      if (n < 1 || n > kMaxNameLength || len - off < size_t(n) + 32) return false;
      std::string name(reinterpret_cast<const char*>(p + off), size_t(n));
      off += size_t(n);
      std::pair<Digest, Digest> dg;
      memcpy(dg.first.data(), p + off, 16);
      memcpy(dg.second.data(), p + off + 16, 16);
      off += 32;
      checksums[name] = dg;
    }
    return true;
  }

  void RemoveFolders() {
    std::sort(folders.begin(), folders.end(), std::greater<std::string>());
    for (const std::string& f : folders) {
      EntryName n;
      if (!ParseName(f, &n)) continue;
      int err = 0;
      Fd parent = OpenParent(n, false, &err);
      if (!parent.valid()) continue;
      unlinkat(parent.get(), ResolveComponent(parent.get(), n.leaf).c_str(), AT_REMOVEDIR);
    }
  }
};

// Reads exactly `len` bytes at `off`; false on a short read (errno 0) or an
// error.
bool ReadAt(int fd, uint8_t* buf, size_t len, int64_t off) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = pread(fd, buf + got, len - got, off_t(off + int64_t(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = 0;
      return false;
    }
    got += size_t(r);
  }
  return true;
}

// The delta of a record, read from the package as the decoder goes.
class PayloadInput : public VcdInput {
 public:
  PayloadInput(int fd, int64_t pos, int64_t end) : fd_(fd), pos_(pos), end_(end) {}
  size_t Read(uint8_t* buf, size_t len) override {
    size_t n = size_t(std::min<int64_t>(int64_t(len), end_ - pos_));
    size_t got = 0;
    while (got < n) {
      ssize_t r = pread(fd_, buf + got, n - got, off_t(pos_ + int64_t(got)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        failed_ = true;  // the package shrank or cannot be read
        break;
      }
      got += size_t(r);
    }
    pos_ += int64_t(got);
    return got;
  }
  bool failed() const override { return failed_; }

 private:
  int fd_;
  int64_t pos_, end_;
  bool failed_ = false;
};

}  // namespace

bool ApplyPatchPackage(const char* target_dir, const char* patch, patch_call_back pcb, patch_result_call_back pscb,
                       void* context, const PatchOptions& options) {
  Applier a(target_dir, pcb, pscb, context, options);
  // Game files and the package are opened without blocking and only as
  // regular files: a FIFO or a device in their place fails at once.
  Fd pkg(platform::OpenRegularFileForRead(platform::ToSystemPath(patch).c_str()));
  struct stat st;
  if (!pkg.valid() || fstat(pkg.get(), &st) != 0) {
    a.Report(kPatchOpenFailed, Gbk("打开文件(%s)失败"), patch);
    return false;
  }
  const int64_t size = st.st_size;
  a.root = Fd(open(platform::ToSystemPath(target_dir, true).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!a.root.valid()) a.root_error = errno;

  // Records are read in place: a checksum table is read whole; the delta of
  // an add or update is read while it is decoded, so memory stays bounded
  // whatever the record's size.
  int64_t consumed = 0;
  std::vector<uint8_t> payload;
  while (consumed < size) {
    uint8_t header[8];
    int32_t type = 0, len = 0;
    bool ok = ReadAt(pkg.get(), header, 8, consumed);
    if (ok) {
      memcpy(&type, header, 4);
      memcpy(&len, header + 4, 4);
      // A length beyond the rest of the package is a short read.
      if (len < 0 || len > size - consumed - 8) {
        ok = false;
        errno = 0;
      }
    }
    const int64_t start = consumed;
    const int64_t body = start + 8;
    const int64_t end = body + int64_t(len);
    std::string name;
    bool name_ok = false;
    if (ok && type == kPatchRecordChecksum) {
      payload.resize(size_t(len));
      ok = ReadAt(pkg.get(), payload.data(), payload.size(), body);
    } else if (ok && len >= 4) {
      // The name at the start of the payload.
      uint8_t nb[4];
      int32_t n = 0;
      ok = ReadAt(pkg.get(), nb, 4, body);
      if (ok) memcpy(&n, nb, 4);
      if (ok && n >= 1 && n <= kMaxNameLength && n <= len - 4) {
        name.resize(size_t(n));
        ok = ReadAt(pkg.get(), reinterpret_cast<uint8_t*>(name.data()), name.size(), body + 4);
        name_ok = ok;
      }
    }
    if (!ok) {
      const int err = errno;
      a.Report(kPatchOpenFailed, Gbk("读取文件失败: %d"), err);
      return false;
    }
    consumed = end;
    if (pcb) pcb(double(start) / double(size), double(end) / double(size), context);
    a.Stage("record");

    if (type == kPatchRecordChecksum) {
      if (!a.Checksums(payload.data(), payload.size())) {
        a.Report(kPatchOpenFailed, Gbk("读取文件失败: %d"), 0);
        return false;
      }
      continue;
    }
    if (type < kPatchRecordAdd || type > kPatchRecordUpdate) {
      a.Report(kPatchUnknownRecord, Gbk("未知的补丁文件(%s)"), name.c_str());
      return false;
    }
    if (!name_ok) {
      a.Report(kPatchOpenFailed, Gbk("读取文件失败: %d"), 0);
      return false;
    }
    PayloadInput delta(pkg.get(), body + 4 + int64_t(name.size()), end);
    bool done = type == kPatchRecordAdd      ? a.Add(name, &delta)
                : type == kPatchRecordDelete ? a.Delete(name)
                                             : a.Update(name, &delta);
    if (!done) return false;
  }
  a.RemoveFolders();
  a.Report(kPatchDone, Gbk("更新成功"));
  if (pcb) pcb(0.95, 1.0, context);
  return true;
}

}  // namespace qm::patching
