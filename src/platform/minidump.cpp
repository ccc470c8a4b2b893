/*
 * Builds a minidump of the running process by streaming its parts to a descriptor, using raw
 * system calls and fixed static storage only. WriteMinidump first reserves zeros for the header
 * and a 16-entry stream directory. Each writer then appends its stream at Out::pos, which is also
 * its RVA, and records type, RVA and size with AddStream; the header and directory are written
 * last, at offset 0. ScanMappings must run before WriteModuleList, which reads g_modules, and
 * before WriteThreads, whose stack lookup reads g_ranges. WriteThreads must run before
 * WriteException, which points at the context saved in g_crash_ctx_rva. Strings and build-id
 * records are written where they are produced, so they sit in the file before the list that refers
 * to them.
 */
#include "platform/minidump.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qm::platform {

namespace {

// ---- raw system calls (no interceptors, no errno games with libc wrappers) --

long SysWrite(int fd, const void* p, size_t n) { return syscall(SYS_write, fd, p, n); }
// pwrite64 writes at an absolute offset without moving the file position; it is used only for the
// header and directory at the end.
long SysPwrite(int fd, const void* p, size_t n, off_t off) { return syscall(SYS_pwrite64, fd, p, n, off); }
long SysRead(int fd, void* p, size_t n) { return syscall(SYS_read, fd, p, n); }
// Every descriptor opened here gets O_CLOEXEC; the mode argument is 0 because no call here creates
// a file.
int SysOpen(const char* path, int flags) {
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0));
}
void SysClose(int fd) { syscall(SYS_close, fd); }

// ---- little helpers -------------------------------------------------------------

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

size_t StrLen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Appends the decimal text of v to buf at *len (bounded by cap).
void AppendNum(char* buf, size_t* len, size_t cap, unsigned long long v) {
  // Digits come out lowest first, so 305 gives "503" in tmp and is copied back reversed; 24 chars
  // hold the 20 digits of the largest 64-bit value.
  char tmp[24];
  int n = 0;
  // A do-while loop, so 0 still yields "0".
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n > 0 && *len + 1 < cap) buf[(*len)++] = tmp[--n];
  buf[*len] = 0;
}

void AppendStr(char* buf, size_t* len, size_t cap, const char* s) {
  while (*s && *len + 1 < cap) buf[(*len)++] = *s++;
  buf[*len] = 0;
}

// Advances p past an optional 0x prefix and the hex digits, leaving it at the first other char;
// for example, "7f00-8000" gives 0x7f00 with p at '-'. Returns false when no digit follows.
bool ParseHex(const char*& p, uint64_t* out) {
  uint64_t v = 0;
  int digits = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  for (;; ++p, ++digits) {
    char c = *p;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return digits > 0;
}

// Advances p past the decimal digits; with no digit it returns 0 and leaves p unmoved, which
// callers rely on after a '.' and when parsing /proc entry names.
uint32_t ParseDec(const char*& p) {
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint32_t>(*p++ - '0');
  return v;
}

// Reads a file line by line into a fixed buffer; longer lines are cut.
class LineReader {
 public:
  // Must be called for each file before Next; it discards any data buffered from the previous
  // file.
  void Reset(int fd) {
    fd_ = fd;
    start_ = end_ = 0;
    eof_ = false;
  }
  // Returns a NUL-terminated line without its '\n', or nullptr at the end.
  const char* Next() {
    for (;;) {
      // Unconsumed data lies in buf_[start_, end_). A newline there ends the line; it is replaced
      // by NUL in place, so the returned pointer stays valid until the next call.
      for (size_t i = start_; i < end_; ++i) {
        if (buf_[i] == '\n') {
          buf_[i] = 0;
          const char* line = buf_ + start_;
          start_ = i + 1;
          return line;
        }
      }
      // Slide the partial line to the front to make room for the next read.
      if (start_ > 0) {
        std::memmove(buf_, buf_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      // One byte is kept for the NUL, so a full buffer with no newline is a line of 8191 chars or
      // more; the rest of that line comes back on the following calls.
      if (end_ == sizeof(buf_) - 1) {  // overlong line: hand it out cut
        buf_[end_] = 0;
        start_ = end_ = 0;
        return buf_;
      }
      // After end of file or a read error no further reads are tried; a final line without a
      // newline is still returned once.
      long n = eof_ ? 0 : SysRead(fd_, buf_ + end_, sizeof(buf_) - 1 - end_);
      if (n <= 0) {
        eof_ = true;
        if (end_ == start_) return nullptr;
        buf_[end_] = 0;
        const char* line = buf_ + start_;
        start_ = end_ = 0;
        return line;
      }
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  char buf_[8192];
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

// ---- the file being written -------------------------------------------------------

constexpr uint32_t kMaxStreams = 16;
// The header takes 32 bytes and each directory entry 12, so 32 + 16*12 = 224 bytes are reserved at
// the start of the file.
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kDirEntrySize = 12;

// Sequential writer. pos counts the bytes written, which equals the file offset (and so the RVA of
// the next byte) because the dump starts at offset 0; err keeps the first errno.
struct Out {
  int fd = -1;
  uint32_t pos = 0;
  int err = 0;

  // Loops over short writes and retries EINTR. On any other error it stops, records errno once,
  // and leaves pos at the bytes that did get out.
  bool Write(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
      long w = SysWrite(fd, b, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (!err) err = errno;
        return false;
      }
      b += w;
      n -= static_cast<size_t>(w);
      pos += static_cast<uint32_t>(w);
    }
    return true;
  }
  // Pads from a 256-byte zero block; a failed write ends the padding.
  void Zeros(size_t n) {
    static const uint8_t zero[256] = {};
    while (n > 0) {
      size_t k = n < sizeof(zero) ? n : sizeof(zero);
      if (!Write(zero, k)) return;
      n -= k;
    }
  }
  void Align(uint32_t a) {
    // Pads to the next multiple of a: pos 13 with a = 8 gives (8-5)%8 = 3 bytes, and pos 16 gives
    // 0.
    uint32_t pad = (a - pos % a) % a;
    if (pad) Zeros(pad);
  }
  // Starts a list stream: 8-aligned, its 32-bit entry count first. Returns
  // the stream's RVA.
  uint32_t BeginList(uint32_t count) {
    // Lists start 8-aligned; the returned RVA points at the count, and the entries follow with no
    // further padding.
    Align(8);
    uint32_t rva = pos;
    uint8_t n[4];
    Put32(n, count);
    Write(n, 4);
    return rva;
  }
  // Copies process memory; a range that cannot be read becomes zeros, so the
  // layout stays as planned.
  void Memory(uint64_t addr, size_t n) {
    // Writes straight from the address into the file, so the kernel touches the memory and an
    // unmapped source returns EFAULT instead of faulting this thread. The first failure pads the
    // rest of n with zeros, so the stream keeps the size already recorded for it; EFAULT itself is
    // not kept as an error.
    while (n > 0) {
      long w = SysWrite(fd, reinterpret_cast<const void*>(addr), n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w < 0 && errno != EFAULT && !err) err = errno;
        Zeros(n);
        return;
      }
      addr += static_cast<uint64_t>(w);
      n -= static_cast<size_t>(w);
      pos += static_cast<uint32_t>(w);
    }
  }
};

struct Stream {
  uint32_t type, size, rva;
};
// Directory entries, in writing order. WriteMinidump adds at most 12 streams, so the 16 slots
// suffice.
Stream g_streams[kMaxStreams];
uint32_t g_stream_count;

// An entry beyond kMaxStreams is dropped without notice.
void AddStream(uint32_t type, uint32_t rva, uint32_t size) {
  if (g_stream_count < kMaxStreams) g_streams[g_stream_count++] = {type, size, rva};
}

// A MINIDUMP_STRING (byte length, UTF-16 text, NUL) from UTF-8; returns its RVA.
uint32_t WriteString(Out& out, const char* utf8) {
  // Static, so the 8 KB buffer does not live on the calling stack. The loop runs only while two
  // units and the NUL still fit, so a surrogate pair never overflows the buffer; longer text is
  // cut.
  static uint16_t units[4096];
  size_t n = 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8);
  while (*s && n + 2 < sizeof(units) / sizeof(units[0])) {
    uint32_t c = *s++;
    int extra = 0;
    // The lead byte sets the payload bits and the number of continuation bytes. For example, 0xC3
    // 0xA9 gives c = 0x03, then (0x03<<6)|0x29 = 0xE9.
    if (c >= 0xF0 && c < 0xF8) {
      c &= 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      extra = 1;
    } else if (c >= 0x80) {
      c = 0xFFFD;
    }
    for (; extra > 0; --extra) {
      // A missing continuation byte, including the terminating NUL, ends the sequence as U+FFFD
      // without consuming that byte, so the byte is decoded next.
      if ((*s & 0xC0) != 0x80) {
        c = 0xFFFD;
        break;
      }
      c = (c << 6) | (*s++ & 0x3F);
    }
    // Code points beyond the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
    // gives 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      units[n++] = static_cast<uint16_t>(0xD800 + (c >> 10));
      units[n++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
    } else {
      units[n++] = static_cast<uint16_t>(c);
    }
  }
  // The string is 4-aligned. Its length field counts the bytes of text without the NUL, which is
  // written after the text.
  out.Align(4);
  uint32_t rva = out.pos;
  uint8_t len[4];
  Put32(len, static_cast<uint32_t>(n * 2));
  out.Write(len, 4);
  units[n] = 0;
  out.Write(units, (n + 1) * 2);
  return rva;
}

// Copies a /proc text file as one stream.
void WriteFileStream(Out& out, uint32_t type, const char* path) {
  // A file that cannot be opened adds no stream. The size is the number of bytes actually copied,
  // known only once reading ends.
  int fd = SysOpen(path, O_RDONLY);
  if (fd < 0) return;
  out.Align(8);
  uint32_t rva = out.pos;
  static char buf[8192];
  for (;;) {
    long n = SysRead(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!out.Write(buf, static_cast<size_t>(n))) break;
  }
  SysClose(fd);
  AddStream(type, rva, out.pos - rva);
}

// ---- mappings and modules ------------------------------------------------------------

struct Range {
  uint64_t start, end;
};
constexpr size_t kMaxRanges = 16384;
// Holds every mapping listed in /proc/self/maps, file-backed or not, up to kMaxRanges; used to
// find the mapping that holds a thread's stack pointer.
Range g_ranges[kMaxRanges];
size_t g_range_count;

// base..end spans all merged mappings of one file. name_rva is the UTF-16 name; cv_rva and cv_size
// locate the build-id record and stay 0 when there is none.
struct Module {
  uint64_t base, end;
  uint32_t name_rva;
  uint32_t cv_rva, cv_size;
};
constexpr size_t kMaxModules = 2048;
Module g_modules[kMaxModules];
size_t g_module_count;

// Linear search; the first range holding addr wins.
bool FindRange(uint64_t addr, Range* r) {
  for (size_t i = 0; i < g_range_count; ++i) {
    if (addr >= g_ranges[i].start && addr < g_ranges[i].end) {
      *r = g_ranges[i];
      return true;
    }
  }
  return false;
}

// Reads the mappings; writes the name of each file-backed module as it is
// found (a mapping at file offset 0 starts a module; later mappings of the
// same file extend it).
void ScanMappings(Out& out) {
  // Counts are reset so a second dump starts empty.
  g_range_count = 0;
  g_module_count = 0;
  int fd = SysOpen("/proc/self/maps", O_RDONLY);
  if (fd < 0) return;
  // Static because LineReader holds an 8 KB buffer.
  static LineReader reader;
  reader.Reset(fd);
  static char last_path[4096];
  last_path[0] = 0;
  // Each line reads "start-end perms offset dev inode path"; lines whose addresses or offset do
  // not parse are skipped.
  while (const char* line = reader.Next()) {
    const char* p = line;
    uint64_t start, end, offset;
    if (!ParseHex(p, &start) || *p++ != '-' || !ParseHex(p, &end)) continue;
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;  // permissions
    while (*p == ' ') ++p;
    if (!ParseHex(p, &offset)) continue;
    for (int field = 0; field < 2; ++field) {  // device, inode
      while (*p == ' ') ++p;
      while (*p && *p != ' ') ++p;
    }
    while (*p == ' ') ++p;
    const char* path = p;
    // Ranges are recorded before the path checks, so anonymous mappings and thread stacks can be
    // found too.
    if (g_range_count < kMaxRanges) g_ranges[g_range_count++] = {start, end};
    // Only absolute paths name files; bracketed names, anonymous mappings and device mappings
    // never become modules.
    if (path[0] != '/' || std::strncmp(path, "/dev/", 5) == 0) continue;
    // A nonzero-offset mapping of the file that last started a module only moves that module's
    // end. Because only a new module start changes last_path, mappings of other files in between
    // do not break this chain.
    if (offset != 0 && g_module_count > 0 && std::strcmp(path, last_path) == 0) {
      if (end > g_modules[g_module_count - 1].end) g_modules[g_module_count - 1].end = end;
      continue;
    }
    // A nonzero offset of any other file starts nothing; once kMaxModules is reached, further
    // files are skipped.
    if (offset != 0 || g_module_count >= kMaxModules) continue;
    size_t len = StrLen(path);
    if (len >= sizeof(last_path)) len = sizeof(last_path) - 1;
    std::memcpy(last_path, path, len);
    last_path[len] = 0;
    // The name is written now, so all name strings lie in the file before the module list.
    uint32_t rva = WriteString(out, last_path);
    g_modules[g_module_count++] = {start, end, rva, 0, 0};
  }
  SysClose(fd);
}

// Copies process memory without faulting (false when it is not readable).
bool ReadMemory(uint64_t addr, void* to, size_t n) {
  // process_vm_readv on the process's own pid copies through the kernel, so an unreadable address
  // returns an error instead of raising a signal; a short copy counts as failure.
  struct iovec local {
    to, n
  };
  struct iovec remote {
    reinterpret_cast<void*>(addr), n
  };
  return syscall(SYS_process_vm_readv, syscall(SYS_getpid), &local, 1, &remote, 1, 0) == static_cast<long>(n);
}

// The GNU build id of the ELF image mapped at base, from its notes.
size_t ReadBuildId(uint64_t base, uint8_t* id, size_t cap) {
  // Accepts ELF64 only (magic plus class 2); e_phoff sits at byte 32, e_phentsize at 54 and
  // e_phnum at 56.
  uint8_t eh[64];
  if (!ReadMemory(base, eh, sizeof(eh)) || eh[0] != 0x7f || eh[1] != 'E' || eh[2] != 'L' || eh[3] != 'F' ||
      eh[4] != 2 /* 64-bit */) {
    return 0;
  }
  uint64_t phoff;
  uint16_t phentsize, phnum;
  std::memcpy(&phoff, eh + 32, 8);
  std::memcpy(&phentsize, eh + 54, 2);
  std::memcpy(&phnum, eh + 56, 2);
  // Rejects entries smaller than a 64-bit program header and counts above 256, which bounds both
  // loops.
  if (phentsize < 56 || phnum > 256) return 0;
  // The load bias: base minus the lowest PT_LOAD address.
  uint64_t first_load = UINT64_MAX;
  // First pass: find the lowest PT_LOAD (type 1) address.
  for (uint16_t i = 0; i < phnum; ++i) {
    uint8_t ph[56];
    if (!ReadMemory(base + phoff + uint64_t(i) * phentsize, ph, sizeof(ph))) return 0;
    uint32_t type;
    uint64_t vaddr;
    std::memcpy(&type, ph, 4);
    std::memcpy(&vaddr, ph + 16, 8);
    if (type == 1 && vaddr < first_load) first_load = vaddr;
  }
  if (first_load == UINT64_MAX) return 0;
  // The lowest load address, rounded down to its page, is what maps at base. A shared object
  // loading at 0 and mapped at 0x7f1234560000 gives bias 0x7f1234560000; an executable linked at
  // 0x400000 and mapped there gives 0.
  uint64_t bias = base - (first_load & ~uint64_t(0xFFF));
  for (uint16_t i = 0; i < phnum; ++i) {
    uint8_t ph[56];
    if (!ReadMemory(base + phoff + uint64_t(i) * phentsize, ph, sizeof(ph))) return 0;
    uint32_t type;
    uint64_t vaddr, memsz;
    std::memcpy(&type, ph, 4);
    std::memcpy(&vaddr, ph + 16, 8);
    std::memcpy(&memsz, ph + 40, 8);
    if (type != 4 /* PT_NOTE */) continue;
    uint8_t notes[1024];
    // Only the first 1024 bytes of each note segment are searched.
    size_t n = memsz < sizeof(notes) ? static_cast<size_t>(memsz) : sizeof(notes);
    if (!ReadMemory(bias + vaddr, notes, n)) continue;
    // Each note is a 12-byte header (namesz, descsz, type) followed by name and desc, each padded
    // to 4 bytes. A note running past the copied bytes ends the scan of this segment.
    for (size_t at = 0; at + 12 <= n;) {
      uint32_t namesz, descsz, ntype;
      std::memcpy(&namesz, notes + at, 4);
      std::memcpy(&descsz, notes + at + 4, 4);
      std::memcpy(&ntype, notes + at + 8, 4);
      size_t name_at = at + 12, desc_at = name_at + ((namesz + 3) & ~3u);
      if (desc_at + descsz > n) break;
      // Type 3 with the 4-byte name "GNU\0" is the GNU build id; up to cap bytes of it are
      // returned.
      if (ntype == 3 && namesz == 4 && std::memcmp(notes + name_at, "GNU", 4) == 0 && descsz > 0) {
        size_t k = descsz < cap ? descsz : cap;
        std::memcpy(id, notes + desc_at, k);
        return k;
      }
      at = desc_at + ((descsz + 3) & ~3u);
    }
  }
  return 0;
}

// Each module's build id as a CodeView record of the Linux kind ("BpEL"
// followed by the id), as crash tools for this format read it.
void WriteBuildIds(Out& out) {
  // Records are written first, so their RVAs are known when the module list is written.
  for (size_t i = 0; i < g_module_count; ++i) {
    uint8_t record[4 + 64];
    // Room for the 4-byte signature plus an id of up to 64 bytes.
    size_t n = ReadBuildId(g_modules[i].base, record + 4, 64);
    if (n == 0) continue;
    Put32(record, 0x4270454c);
    out.Align(4);
    g_modules[i].cv_rva = out.pos;
    g_modules[i].cv_size = static_cast<uint32_t>(4 + n);
    out.Write(record, 4 + n);
  }
}

void WriteModuleList(Out& out) {
  WriteBuildIds(out);
  uint32_t rva = out.BeginList(static_cast<uint32_t>(g_module_count));
  for (size_t i = 0; i < g_module_count; ++i) {
    // Each module record is 108 bytes: base at 0, image size at 8, name RVA at 20, and build-id
    // record size and RVA at 76 and 80; the rest stays zero.
    uint8_t m[108] = {};
    Put64(m + 0, g_modules[i].base);
    // The size covers all merged mappings of the file, truncated to 32 bits.
    Put32(m + 8, static_cast<uint32_t>(g_modules[i].end - g_modules[i].base));
    Put32(m + 20, g_modules[i].name_rva);
    Put32(m + 76, g_modules[i].cv_size);
    Put32(m + 80, g_modules[i].cv_rva);
    out.Write(m, sizeof(m));
  }
  AddStream(kMdModuleList, rva, out.pos - rva);
}

// ---- system information ------------------------------------------------------------------

void WriteSystemInfo(Out& out) {
  // uname's fields are joined as "sysname release version machine", cut at 511 chars.
  struct utsname u {};
  uname(&u);
  char csd[512];
  size_t len = 0;
  csd[0] = 0;
  AppendStr(csd, &len, sizeof(csd), u.sysname);
  AppendStr(csd, &len, sizeof(csd), " ");
  AppendStr(csd, &len, sizeof(csd), u.release);
  AppendStr(csd, &len, sizeof(csd), " ");
  AppendStr(csd, &len, sizeof(csd), u.version);
  AppendStr(csd, &len, sizeof(csd), " ");
  AppendStr(csd, &len, sizeof(csd), u.machine);
  uint32_t csd_rva = WriteString(out, csd);

  // The kernel release gives the version numbers: "6.5.0-14-generic" gives 6, 5 and 0, and any
  // missing part stays 0.
  const char* r = u.release;
  uint32_t major = ParseDec(r);
  uint32_t minor = 0, build = 0;
  if (*r == '.') {
    ++r;
    minor = ParseDec(r);
  }
  if (*r == '.') {
    ++r;
    build = ParseDec(r);
  }

  uint8_t cpuset[128] = {};
  // The raw call returns the number of mask bytes it filled, and counting their set bits gives the
  // usable CPUs; on error n is negative and the count stays 0.
  long n = syscall(SYS_sched_getaffinity, 0, sizeof(cpuset), cpuset);
  uint32_t cpus = 0;
  for (long i = 0; i < n; ++i) cpus += static_cast<uint32_t>(__builtin_popcount(cpuset[i]));

  uint8_t s[56] = {};
  Put16(s + 0, kMdCpuArchitectureAmd64);
#if defined(__x86_64__)
  // CPUID leaf 0's ebx, edx and ecx are stored in that order at offset 32.
  unsigned a = 0, b = 0, c = 0, d = 0;
  __get_cpuid(0, &a, &b, &c, &d);
  Put32(s + 32, b);
  Put32(s + 36, d);
  Put32(s + 40, c);
  __get_cpuid(1, &a, &b, &c, &d);
  // Extended fields apply to families 6 and 15 and up. Family field 0xF with extended family 0x2
  // gives 0x11; family 6, model 0xE and extended model 0x9 give model 0x9E.
  uint32_t family = (a >> 8) & 0xF, model = (a >> 4) & 0xF, stepping = a & 0xF;
  if (family == 0xF) family += (a >> 20) & 0xFF;
  if (family == 0x6 || family >= 0xF) model += ((a >> 16) & 0xF) << 4;
  Put16(s + 2, static_cast<uint16_t>(family));
  // Model and stepping share one 16-bit field, with the model in the high byte.
  Put16(s + 4, static_cast<uint16_t>((model << 8) | stepping));
  Put32(s + 44, a);
  Put32(s + 48, d);
  unsigned ea = 0, eb = 0, ec = 0, ed = 0;
  if (__get_cpuid(0x80000001, &ea, &eb, &ec, &ed)) Put32(s + 52, ed);
#endif
  // The processor count has only one byte, so it is capped at 255.
  s[6] = static_cast<uint8_t>(cpus > 255 ? 255 : cpus);
  s[7] = 1;  // workstation
  Put32(s + 8, major);
  Put32(s + 12, minor);
  Put32(s + 16, build);
  Put32(s + 20, kMdOsLinux);
  Put32(s + 24, csd_rva);
  out.Align(8);
  uint32_t rva = out.pos;
  out.Write(s, sizeof(s));
  AddStream(kMdSystemInfo, rva, sizeof(s));
}

// ---- threads ------------------------------------------------------------------------------

constexpr size_t kMaxThreads = 1024;
// Bytes below the stack pointer are kept as well: the x86-64 red zone, which leaf functions may
// use without moving rsp.
constexpr uint64_t kRedZone = 128;
// The dump's thread keeps up to 256 KiB of stack; every other thread keeps up to 64 KiB.
constexpr uint64_t kCrashStackMax = 256 * 1024;
constexpr uint64_t kOtherStackMax = 64 * 1024;

// A stack_size of 0 means no stack memory was saved for the thread.
struct Thread {
  uint32_t tid;
  uint64_t stack_start;
  uint32_t stack_size, stack_rva;
  uint32_t ctx_rva;
};
Thread g_threads[kMaxThreads];
size_t g_thread_count;
// The context RVA of the dump's thread, which the exception stream reuses.
uint32_t g_crash_ctx_rva;

// Lays out the 1232-byte AMD64 context from the saved registers; on other architectures it stays
// all zero.
void FillContext(uint8_t* c, const ucontext_t* uc) {
  std::memset(c, 0, kMdContextAmd64Size);
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  Put32(c + 48, 0x0010000F);  // AMD64: control, integer, segments, floating point
  // REG_CSGSFS packs the 16-bit selectors cs, gs, fs and ss, from the low end up.
  uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  Put16(c + 56, static_cast<uint16_t>(csgsfs & 0xFFFF));          // cs
  Put16(c + 62, static_cast<uint16_t>((csgsfs >> 32) & 0xFFFF));  // fs
  Put16(c + 64, static_cast<uint16_t>((csgsfs >> 16) & 0xFFFF));  // gs
  Put16(c + 66, static_cast<uint16_t>((csgsfs >> 48) & 0xFFFF));  // ss
  Put32(c + 68, static_cast<uint32_t>(g[REG_EFL]));
  // Integer registers go in the format's order, 8 bytes each from offset 120, with rip last at 120
  // + 16*8 = 248.
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                       REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); ++i) {
    Put64(c + 120 + 8 * i, static_cast<uint64_t>(g[order[i]]));
  }
  // fpregs can be null, and then the floating-point area stays zero; otherwise its 512-byte FXSAVE
  // image goes at offset 256.
  if (uc->uc_mcontext.fpregs) {
    std::memcpy(c + 256, uc->uc_mcontext.fpregs, 512);
    Put32(c + 52, uc->uc_mcontext.fpregs->mxcsr);
  }
#else
  (void)uc;
#endif
}

// The stack and instruction pointers the kernel reports for a thread that is
// blocked ("nr args... sp pc", or "-1 sp pc"); false while it runs.
bool ThreadPointers(uint32_t tid, uint64_t* sp, uint64_t* pc) {
  char path[64];
  size_t len = 0;
  path[0] = 0;
  AppendStr(path, &len, sizeof(path), "/proc/self/task/");
  AppendNum(path, &len, sizeof(path), tid);
  AppendStr(path, &len, sizeof(path), "/syscall");
  int fd = SysOpen(path, O_RDONLY);
  if (fd < 0) return false;
  char buf[256];
  // One read of at most 255 chars is taken as the whole line.
  long n = SysRead(fd, buf, sizeof(buf) - 1);
  SysClose(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The last two fields.
  const char* fields[16];
  int count = 0;
  // Splits on spaces and newlines, keeping at most 16 fields. "-1 0x7ffd1000 0x7f2a10" has 3
  // fields; "running" has one and gives false.
  for (char* p = buf; *p && count < 16;) {
    while (*p == ' ' || *p == '\n') ++p;
    if (!*p) break;
    fields[count++] = p;
    while (*p && *p != ' ' && *p != '\n') ++p;
  }
  if (count < 3) return false;
  const char* a = fields[count - 2];
  const char* b = fields[count - 1];
  return ParseHex(a, sp) && ParseHex(b, pc);
}

// Adds one thread's context, plus its stack memory when sp lies in a known mapping; threads beyond
// kMaxThreads are dropped. Without a ucontext only rsp (offset 152 = 120 + 4*8) and rip (offset
// 248) are set.
void AddThread(Out& out, uint32_t tid, const ucontext_t* uc, uint64_t sp, uint64_t pc, uint64_t stack_max) {
  if (g_thread_count >= kMaxThreads) return;
  Thread& t = g_threads[g_thread_count++];
  t = {};
  t.tid = tid;
  uint8_t ctx[kMdContextAmd64Size];
  if (uc) {
    FillContext(ctx, uc);
  } else {
    std::memset(ctx, 0, sizeof(ctx));
    Put32(ctx + 48, 0x00100001);  // AMD64: control only
    Put64(ctx + 152, sp);
    Put64(ctx + 248, pc);
  }
  out.Align(16);
  t.ctx_rva = out.pos;
  out.Write(ctx, sizeof(ctx));
  Range r;
  if (sp && FindRange(sp, &r)) {
    // The copy starts 128 bytes below sp unless that would leave the mapping, and runs to the
    // mapping's end, capped at stack_max. For sp 0x7ffd1000 in 0x7ffc0000-0x7ffe0000 this gives
    // start 0x7ffd0f80 and 0xF080 bytes.
    uint64_t start = sp >= r.start + kRedZone ? sp - kRedZone : r.start;
    uint64_t end = r.end;
    if (end - start > stack_max) end = start + stack_max;
    t.stack_start = start;
    // The size fits 32 bits because stack_max caps it.
    t.stack_size = static_cast<uint32_t>(end - start);
    out.Align(16);
    t.stack_rva = out.pos;
    out.Memory(start, t.stack_size);
  }
}

void WriteThreads(Out& out, const MinidumpCrash* crash, const ucontext_t* own_context) {
  g_thread_count = 0;
  g_crash_ctx_rva = 0;
  uint32_t self = static_cast<uint32_t>(syscall(SYS_gettid));
  // With no crash the calling thread is the dump's thread, and its registers come from
  // own_context.
  uint32_t main_tid = crash ? static_cast<uint32_t>(crash->tid) : self;
  const ucontext_t* main_uc = crash && crash->ucontext ? static_cast<const ucontext_t*>(crash->ucontext) : own_context;
#if defined(__x86_64__)
  uint64_t main_sp = static_cast<uint64_t>(main_uc->uc_mcontext.gregs[REG_RSP]);
#else
  uint64_t main_sp = 0;
#endif
  // The dump's thread goes first, so its context is the one held in g_threads[0].
  AddThread(out, main_tid, main_uc, main_sp, 0, kCrashStackMax);
  g_crash_ctx_rva = g_threads[0].ctx_rva;

  // Every other task of the process is taken from /proc/self/task; the dump's thread is skipped
  // there so it appears only once.
  int dir = SysOpen("/proc/self/task", O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    static char buf[4096];
    for (;;) {
      long n = syscall(SYS_getdents64, dir, buf, sizeof(buf));
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* e = reinterpret_cast<struct dirent64*>(buf + off);
        // The offset advances before any test, so the continue paths still reach the next entry;
        // "." and ".." fail the digit test.
        off += e->d_reclen;
        const char* name = e->d_name;
        if (name[0] < '0' || name[0] > '9') continue;
        uint32_t tid = ParseDec(name);
        if (tid == main_tid) continue;
        uint64_t sp = 0, pc = 0;
        // A thread whose pointers cannot be read keeps sp 0, so it gets a context with only flags
        // set and no stack memory.
        ThreadPointers(tid, &sp, &pc);
        AddThread(out, tid, nullptr, sp, pc, kOtherStackMax);
      }
    }
    SysClose(dir);
  }

  // Thread entries are 48 bytes: tid at 0, stack range at 24 to 39, and context size and RVA at 40
  // and 44.
  uint32_t rva = out.BeginList(static_cast<uint32_t>(g_thread_count));
  for (size_t i = 0; i < g_thread_count; ++i) {
    uint8_t t[48] = {};
    Put32(t + 0, g_threads[i].tid);
    Put64(t + 24, g_threads[i].stack_start);
    Put32(t + 32, g_threads[i].stack_size);
    Put32(t + 36, g_threads[i].stack_rva);
    Put32(t + 40, kMdContextAmd64Size);
    Put32(t + 44, g_threads[i].ctx_rva);
    out.Write(t, sizeof(t));
  }
  AddStream(kMdThreadList, rva, out.pos - rva);

  // The memory list holds only the threads that got a stack, pointing at bytes already written.
  uint32_t ranges = 0;
  for (size_t i = 0; i < g_thread_count; ++i) ranges += g_threads[i].stack_size ? 1 : 0;
  rva = out.BeginList(ranges);
  for (size_t i = 0; i < g_thread_count; ++i) {
    if (!g_threads[i].stack_size) continue;
    uint8_t m[16];
    Put64(m + 0, g_threads[i].stack_start);
    Put32(m + 8, g_threads[i].stack_size);
    Put32(m + 12, g_threads[i].stack_rva);
    out.Write(m, sizeof(m));
  }
  AddStream(kMdMemoryList, rva, out.pos - rva);

  // Thread names (the kernel's "comm" of each thread).
  static uint32_t name_rvas[kMaxThreads];
  for (size_t i = 0; i < g_thread_count; ++i) {
    char path[64];
    size_t len = 0;
    path[0] = 0;
    AppendStr(path, &len, sizeof(path), "/proc/self/task/");
    AppendNum(path, &len, sizeof(path), g_threads[i].tid);
    AppendStr(path, &len, sizeof(path), "/comm");
    char name[64] = {};
    int fd = SysOpen(path, O_RDONLY);
    if (fd >= 0) {
      long n = SysRead(fd, name, sizeof(name) - 1);
      SysClose(fd);
      // comm ends in a newline, which is dropped; an unreadable file gives an empty name.
      if (n > 0 && name[n - 1] == '\n') --n;
      name[n > 0 ? n : 0] = 0;
    }
    name_rvas[i] = WriteString(out, name);
  }
  rva = out.BeginList(static_cast<uint32_t>(g_thread_count));
  for (size_t i = 0; i < g_thread_count; ++i) {
    uint8_t e[12];
    Put32(e + 0, g_threads[i].tid);
    // Each name entry is 12 bytes: the tid, then the name RVA as a 64-bit value.
    Put64(e + 4, name_rvas[i]);
    out.Write(e, sizeof(e));
  }
  AddStream(kMdThreadNames, rva, out.pos - rva);
}

// Stores the thread id, the signal number as the code and si_code as the flags, the faulting
// address, and at offset 160 the context that WriteThreads saved.
void WriteException(Out& out, const MinidumpCrash& crash) {
  uint8_t e[168] = {};
  Put32(e + 0, static_cast<uint32_t>(crash.tid));
  Put32(e + 8, static_cast<uint32_t>(crash.signo));
  Put32(e + 12, static_cast<uint32_t>(crash.code));
  Put64(e + 24, crash.address);
  Put32(e + 160, kMdContextAmd64Size);
  Put32(e + 164, g_crash_ctx_rva);
  out.Align(8);
  uint32_t rva = out.pos;
  out.Write(e, sizeof(e));
  AddStream(kMdException, rva, sizeof(e));
}

// Open descriptors as handle data: the descriptor number and what it names.
void WriteHandles(Out& out) {
  struct Handle {
    uint32_t fd, name_rva;
  };
  // Static, holding up to 1024 descriptors; any beyond that are skipped.
  static Handle handles[1024];
  size_t count = 0;
  int dir = SysOpen("/proc/self/fd", O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    static char buf[4096];
    for (;;) {
      long n = syscall(SYS_getdents64, dir, buf, sizeof(buf));
      if (n <= 0) break;
      for (long off = 0; off < n && count < 1024;) {
        auto* e = reinterpret_cast<struct dirent64*>(buf + off);
        off += e->d_reclen;
        const char* name = e->d_name;
        if (name[0] < '0' || name[0] > '9') continue;
        uint32_t fd = ParseDec(name);
        char path[64];
        size_t len = 0;
        path[0] = 0;
        AppendStr(path, &len, sizeof(path), "/proc/self/fd/");
        AppendNum(path, &len, sizeof(path), fd);
        static char target[1024];
        // readlinkat adds no NUL, so one is set here; a failure gives an empty name.
        long t = syscall(SYS_readlinkat, AT_FDCWD, path, target, sizeof(target) - 1);
        target[t > 0 ? t : 0] = 0;
        handles[count++] = {fd, WriteString(out, target)};
      }
    }
    SysClose(dir);
  }
  out.Align(8);
  uint32_t rva = out.pos;
  uint8_t h[16] = {};
  // The header gives its own size (16), the descriptor size (32) and the count. Each descriptor
  // holds the fd at 0, the name RVA at 12 and the handle count at 24.
  Put32(h + 0, 16);
  Put32(h + 4, 32);
  Put32(h + 8, static_cast<uint32_t>(count));
  out.Write(h, sizeof(h));
  for (size_t i = 0; i < count; ++i) {
    uint8_t d[32] = {};
    Put64(d + 0, handles[i].fd);
    Put32(d + 12, handles[i].name_rva);
    Put32(d + 24, 1);  // handle count
    out.Write(d, sizeof(d));
  }
  AddStream(kMdHandleData, rva, out.pos - rva);
}

void WriteUnloadedModules(Out& out) {
  uint8_t h[12] = {};
  // An empty list: header size 12, entry size 24, count 0.
  Put32(h + 0, 12);
  Put32(h + 4, 24);
  out.Align(8);
  uint32_t rva = out.pos;
  out.Write(h, sizeof(h));
  AddStream(kMdUnloadedModuleList, rva, sizeof(h));
}

void WriteMiscInfo(Out& out) {
  uint8_t m[24] = {};
  // Size 24 and flag 1 mark the process id as the only field that holds data.
  Put32(m + 0, sizeof(m));
  Put32(m + 4, 1);  // process id present
  Put32(m + 8, static_cast<uint32_t>(syscall(SYS_getpid)));
  out.Align(8);
  uint32_t rva = out.pos;
  out.Write(m, sizeof(m));
  AddStream(kMdMiscInfo, rva, sizeof(m));
}

}  // namespace

int WriteMinidump(int fd, uint32_t dump_type, const MinidumpCrash* crash) {
  Out out;
  out.fd = fd;
  // Reset so streams from an earlier dump are not kept.
  g_stream_count = 0;

  // Reserves the header and directory; everything else follows from offset 224.
  out.Zeros(kHeaderSize + kMaxStreams * kDirEntrySize);

  static ucontext_t own;
  // getcontext records this thread's registers when no fault context is given.
  if (!crash || !crash->ucontext) getcontext(&own);

  WriteSystemInfo(out);
  ScanMappings(out);
  WriteModuleList(out);
  WriteThreads(out, crash, &own);
  if (crash) WriteException(out, *crash);
  // Bit 0x4 of dump_type adds the handle stream; bit 0x20 adds the empty unloaded-module list.
  if (dump_type & 0x4) WriteHandles(out);
  if (dump_type & 0x20) WriteUnloadedModules(out);
  WriteMiscInfo(out);
  WriteFileStream(out, kMdLinuxMaps, "/proc/self/maps");
  WriteFileStream(out, kMdLinuxProcStatus, "/proc/self/status");
  WriteFileStream(out, kMdLinuxCmdLine, "/proc/self/cmdline");

  uint8_t header[kHeaderSize] = {};
  Put32(header + 0, kMinidumpSignature);
  Put32(header + 4, kMinidumpVersion);
  Put32(header + 8, g_stream_count);
  // The directory sits right after the 32-byte header; the field at 16 stays zero.
  Put32(header + 12, kHeaderSize);
  struct timespec now {};
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
  // The time is stored as 32-bit seconds.
  Put32(header + 20, static_cast<uint32_t>(now.tv_sec));
  Put64(header + 24, dump_type);
  // All 16 directory entries are written; unused ones stay zero.
  uint8_t dir[kMaxStreams * kDirEntrySize] = {};
  for (uint32_t i = 0; i < g_stream_count; ++i) {
    Put32(dir + i * kDirEntrySize + 0, g_streams[i].type);
    Put32(dir + i * kDirEntrySize + 4, g_streams[i].size);
    Put32(dir + i * kDirEntrySize + 8, g_streams[i].rva);
  }
  // pwrite leaves the file position at the end of the data; a failure here sets err only when no
  // earlier write failed.
  if (SysPwrite(fd, header, sizeof(header), 0) != static_cast<long>(sizeof(header)) && !out.err) out.err = errno;
  if (SysPwrite(fd, dir, sizeof(dir), kHeaderSize) != static_cast<long>(sizeof(dir)) && !out.err) out.err = errno;
  return out.err;
}

}  // namespace qm::platform
