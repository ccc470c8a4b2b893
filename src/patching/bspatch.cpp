#include "patching/bspatch.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "patching/exports.h"
#include "patching/sys_path.h"

namespace {

[[noreturn]] void Corrupt() { throw BsPatchException{}; }

// An 8-byte sign-and-magnitude little-endian number.
int64_t ReadOff(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 6; i >= 0; --i) v = (v << 8) | b[i];
  v |= uint64_t(b[7] & 0x7f) << 56;
  int64_t s = int64_t(v);
  return (b[7] & 0x80) ? -s : s;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; false when the close failed.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

// Reads a whole file into memory.
std::vector<uint8_t> ReadWhole(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw BsPatchException{};
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw BsPatchException{};
  std::vector<uint8_t> out;
  try {
    out.resize(size_t(st.st_size));
  } catch (const std::bad_alloc&) {
    throw BsPatchException{};
  }
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = read(fd.get(), out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw BsPatchException{};
    got += size_t(r);
  }
  if (!fd.Close()) throw BsPatchException{};
  return out;
}

// One bzip2 stream read from memory. Bytes after the stream's end are
// ignored; asking for more than the stream holds is a corrupt patch.
class BzReader {
 public:
  BzReader(const uint8_t* data, size_t len) {
    memset(&s_, 0, sizeof(s_));
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) throw BsPatchException{};
    open_ = true;
    in_ = data;
    in_left_ = len;
  }
  ~BzReader() {
    if (open_) BZ2_bzDecompressEnd(&s_);
  }
  void Read(uint8_t* dst, uint64_t n) {
    while (n > 0) {
      if (ended_) Corrupt();
      unsigned chunk = unsigned(std::min<uint64_t>(n, 1u << 30));
      s_.next_out = reinterpret_cast<char*>(dst);
      s_.avail_out = chunk;
      while (s_.avail_out > 0) {
        if (s_.avail_in == 0) {
          if (in_left_ == 0) Corrupt();
          unsigned take = unsigned(std::min<size_t>(in_left_, 1u << 30));
          s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_));
          s_.avail_in = take;
          in_ += take;
          in_left_ -= take;
        }
        int rc = BZ2_bzDecompress(&s_);
        if (rc == BZ_STREAM_END) {
          ended_ = true;
          if (s_.avail_out > 0) Corrupt();
          break;
        }
        if (rc != BZ_OK) Corrupt();
      }
      dst += chunk;
      n -= chunk;
    }
  }

 private:
  bz_stream s_;
  bool open_ = false;
  bool ended_ = false;
  const uint8_t* in_ = nullptr;
  size_t in_left_ = 0;
};

void AddOld(uint8_t* dst, int64_t len, const uint8_t* old, int64_t old_size, int64_t old_pos) {
  // Only the bytes whose old position lies inside the old file get added.
  if (old_pos >= old_size || old_pos <= -len) return;
  int64_t lo = std::max<int64_t>(0, -old_pos);
  int64_t hi = std::min<int64_t>(len, old_size - old_pos);
  for (int64_t i = lo; i < hi; ++i) dst[i] = uint8_t(dst[i] + old[old_pos + i]);
}

}  // namespace

BsPatchOutput BsPatchBuffers(const uint8_t* old_data, size_t old_len, const uint8_t* patch, size_t patch_len,
                             int64_t max_new_size) {
  if (patch_len < 32 || memcmp(patch, "BSDIFF40", 8) != 0) Corrupt();
  int64_t ctrl_len = ReadOff(patch + 8);
  int64_t diff_len = ReadOff(patch + 16);
  int64_t new_size = ReadOff(patch + 24);
  const int64_t body = int64_t(patch_len) - 32;
  if (ctrl_len < 0 || diff_len < 0 || new_size < 0) Corrupt();
  if (ctrl_len > body || diff_len > body - ctrl_len) Corrupt();
  if (new_size > max_new_size) Corrupt();

  const uint8_t* ctrl_start = patch + 32;
  const uint8_t* diff_start = ctrl_start + ctrl_len;
  const uint8_t* extra_start = diff_start + diff_len;
  BzReader ctrl(ctrl_start, size_t(ctrl_len));
  BzReader diff(diff_start, size_t(diff_len));
  BzReader extra(extra_start, size_t(body - ctrl_len - diff_len));

  const int64_t old_size = int64_t(old_len);
  // Every byte of the new file is written below (diff or extra bytes), so
  // the buffer starts uninitialised.
  BsPatchOutput result;
  result.data.reset(new (std::nothrow) uint8_t[size_t(new_size) + 1]);
  if (!result.data) throw BsPatchException{};
  result.size = size_t(new_size);
  uint8_t* out = result.data.get();

  int64_t new_pos = 0, old_pos = 0;
  while (new_pos < new_size) {
    uint8_t buf[24];
    ctrl.Read(buf, 24);
    int64_t add = ReadOff(buf), copy = ReadOff(buf + 8), seek = ReadOff(buf + 16);
    if (add < 0 || add > new_size - new_pos) Corrupt();
    diff.Read(out + new_pos, uint64_t(add));
    AddOld(out + new_pos, add, old_data, old_size, old_pos);
    new_pos += add;
    if (__builtin_add_overflow(old_pos, add, &old_pos)) Corrupt();
    if (copy < 0 || copy > new_size - new_pos) Corrupt();
    extra.Read(out + new_pos, uint64_t(copy));
    new_pos += copy;
    if (__builtin_add_overflow(old_pos, seek, &old_pos)) Corrupt();
  }
  return result;
}

int BsPatchMain(int argc, const char* const argv[], int64_t max_new_size) {
  if (argc != 4) throw BsPatchException{};
  const std::string old_path = argv[1], new_path = argv[2], patch_path = argv[3];
  std::vector<uint8_t> patch = ReadWhole(patch_path);
  std::vector<uint8_t> old = ReadWhole(old_path);
  BsPatchOutput out = BsPatchBuffers(old.data(), old.size(), patch.data(), patch.size(), max_new_size);

  Fd nf(open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (nf.get() < 0) throw BsPatchException{};
  size_t done = 0;
  while (done < out.size) {
    ssize_t w = write(nf.get(), out.data.get() + done, std::min<size_t>(out.size - done, 1 << 30));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw BsPatchException{};
    done += size_t(w);
  }
  if (!nf.Close()) throw BsPatchException{};
  return 0;
}

QM_EXPORT int32_t qm_bspatch(const char* oldfile, const char* newfile, const char* patch) {
  try {
    std::string o = qm::patching::SystemPath(oldfile, true);
    std::string n = qm::patching::SystemPath(newfile);
    std::string p = qm::patching::SystemPath(patch);
    const char* argv[] = {"bspatch.exe", o.c_str(), n.c_str(), p.c_str()};
    return BsPatchMain(4, argv);
  } catch (const BsPatchException& e) {
    return e.code;
  } catch (...) {
    return -1024;
  }
}
