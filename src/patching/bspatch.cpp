#include "patching/bspatch.h"
#include "platform/regular_file.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "patching/exports_patching.h"
#include "platform/path.h"
#include "platform/unique_fd.h"
#include "runtime/export_guard.h"

namespace qm::patching {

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

using Fd = platform::UniqueFd;

// A whole file read into memory; no memory for it fails as a read does.
std::string ReadWhole(const std::string& path) {
  std::string out;
  try {
    if (platform::ReadRegularFile(path.c_str(), out)) return out;
  } catch (const std::exception&) {
  }
  throw BsPatchException{};
}

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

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

namespace {

// Asks the kernel to back the page-aligned part of [p, p + len) with
// huge pages where it can, and (with `populate`) to fault it in now. Both
// are hints: failures (older kernels) change nothing.
void AdviseBuffer(uint8_t* p, size_t len, bool populate) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t lo = (uintptr_t(p) + page - 1) & ~(page - 1);
  uintptr_t hi = (uintptr_t(p) + len) & ~(page - 1);
  if (hi <= lo) return;
  if (!populate) {
    madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
    return;
  }
#ifdef MADV_POPULATE_WRITE
  madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
#endif
}

// The old file as the thread adding diff bytes sees it: it may still be
// loading on the other thread when decoding starts.
class OldGate {
 public:
  // Called once by the loading thread.
  void Open(const uint8_t* data, int64_t size) {
    data_ = data;
    size_ = size;
    state_.store(kReady, std::memory_order_release);
    state_.notify_all();
  }
  void Fail() {
    state_.store(kFailed, std::memory_order_release);
    state_.notify_all();
  }
  // Waits for the old file; false when it could not be loaded.
  bool Wait() {
    int s;
    while ((s = state_.load(std::memory_order_acquire)) == kPending) state_.wait(kPending, std::memory_order_acquire);
    return s == kReady;
  }
  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }

 private:
  static constexpr int kPending = 0, kReady = 1, kFailed = 2;
  std::atomic<int> state_{kPending};
  const uint8_t* data_ = nullptr;
  int64_t size_ = 0;
};

// Runs the control loop over the whole new file. The bytes of each add
// segment come from `diff` (plus the old file), those of each copy segment
// from `extra`; a null reader leaves its segments to another thread running
// the same loop over its own reader of the control stream. Every check is
// made on both sides, so a patch either thread refuses is one the single
// loop would refuse. Returns early, without a result, once `stop` is set or
// the old file failed to load.
void RunControl(const uint8_t* ctrl_data, size_t ctrl_len, BzReader* diff, BzReader* extra, uint8_t* out,
                int64_t new_size, OldGate* old, const std::atomic<bool>* stop) {
  BzReader ctrl(ctrl_data, ctrl_len);
  bool have_old = false;
  int64_t new_pos = 0, old_pos = 0;
  while (new_pos < new_size) {
    if (stop && stop->load(std::memory_order_relaxed)) return;
    uint8_t buf[24];
    ctrl.Read(buf, 24);
    int64_t add = ReadOff(buf), copy = ReadOff(buf + 8), seek = ReadOff(buf + 16);
    if (add < 0 || add > new_size - new_pos) Corrupt();
    if (diff) {
      diff->Read(out + new_pos, uint64_t(add));
      if (!have_old && !(have_old = old->Wait())) return;
      AddOld(out + new_pos, add, old->data(), old->size(), old_pos);
    }
    new_pos += add;
    if (__builtin_add_overflow(old_pos, add, &old_pos)) Corrupt();
    if (copy < 0 || copy > new_size - new_pos) Corrupt();
    if (extra) extra->Read(out + new_pos, uint64_t(copy));
    new_pos += copy;
    if (__builtin_add_overflow(old_pos, seek, &old_pos)) Corrupt();
  }
}

// Applies the patch; `load_old` supplies the old file's bytes (it may
// throw). On large files the old file loads while the diff stream is
// already being decoded.
template <typename LoadOld>
BsPatchOutput Apply(const uint8_t* patch, size_t patch_len, int64_t max_new_size, BsThreads threads,
                    const LoadOld& load_old) {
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
  const size_t extra_len = size_t(body - ctrl_len - diff_len);

  // Every byte of the new file is written below (diff or extra bytes), so
  // the buffer starts uninitialised.
  BsPatchOutput result;
  result.data.reset(new (std::nothrow) uint8_t[size_t(new_size) + 1]);
  if (!result.data) throw BsPatchException{};
  result.size = size_t(new_size);
  uint8_t* out = result.data.get();

  // Decompression is nearly all of the work. On large files the diff
  // stream (with the additions) is decoded on a second thread while this
  // one loads the old file and decodes the extra stream; each thread writes
  // only its own segments.
  bool split = threads == BsThreads::kOn || (threads == BsThreads::kAuto && new_size >= kBsSplitMinSize);
  OldGate old;
  std::atomic<bool> stop{false};
  std::exception_ptr worker_error;
  std::thread worker;
  if (split) {
    AdviseBuffer(out, size_t(new_size), false);
    try {
      worker = std::thread([&] {
        try {
          BzReader diff(diff_start, size_t(diff_len));
          RunControl(ctrl_start, size_t(ctrl_len), &diff, nullptr, out, new_size, &old, &stop);
        } catch (...) {
          worker_error = std::current_exception();
          stop.store(true, std::memory_order_relaxed);
        }
      });
    } catch (const std::system_error&) {
      split = false;  // no thread to be had: decode everything here
    }
  }
  if (!split) {
    auto [old_data, old_len] = load_old();
    old.Open(old_data, int64_t(old_len));
    BzReader diff(diff_start, size_t(diff_len));
    BzReader extra(extra_start, extra_len);
    RunControl(ctrl_start, size_t(ctrl_len), &diff, &extra, out, new_size, &old, nullptr);
    return result;
  }
  try {
    // The new file's pages are faulted in here rather than one by one on
    // the decoding thread's way.
    AdviseBuffer(out, size_t(new_size), true);
    try {
      auto [old_data, old_len] = load_old();
      old.Open(old_data, int64_t(old_len));
    } catch (...) {
      old.Fail();
      throw;
    }
    BzReader extra(extra_start, extra_len);
    RunControl(ctrl_start, size_t(ctrl_len), nullptr, &extra, out, new_size, nullptr, &stop);
  } catch (...) {
    stop.store(true, std::memory_order_relaxed);
    worker.join();
    throw;
  }
  worker.join();
  if (worker_error) std::rethrow_exception(worker_error);
  return result;
}

}  // namespace

BsPatchOutput BsPatchBuffers(const uint8_t* old_data, size_t old_len, const uint8_t* patch, size_t patch_len,
                             int64_t max_new_size, BsThreads threads) {
  return Apply(patch, patch_len, max_new_size, threads, [&] { return std::pair{old_data, old_len}; });
}

int BsPatchMain(int argc, const char* const argv[], int64_t max_new_size) {
  if (argc != 4) throw BsPatchException{};
  const std::string old_path = argv[1], new_path = argv[2], patch_path = argv[3];
  const std::string patch = ReadWhole(patch_path);
  // The old file is read while the patch's streams start decoding; it is
  // kept until the new file is built.
  std::string old;
  BsPatchOutput out = Apply(Bytes(patch), patch.size(), max_new_size, BsThreads::kAuto, [&] {
    old = ReadWhole(old_path);
    return std::pair<const uint8_t*, size_t>{Bytes(old), old.size()};
  });

  // A FIFO or a device in the new file's place fails instead of blocking.
  Fd nf(platform::OpenRegularFileAt(AT_FDCWD, new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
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

int BsPatchFiles(const std::string& old_file, const std::string& new_file, const std::string& patch) {
  try {
    std::string o = platform::ToSystemPath(old_file, true);
    std::string n = platform::ToSystemPath(new_file);
    std::string p = platform::ToSystemPath(patch);
    const char* argv[] = {"bspatch.exe", o.c_str(), n.c_str(), p.c_str()};
    return BsPatchMain(4, argv);
  } catch (const BsPatchException& e) {
    return e.code;
  }
}

}  // namespace qm::patching
