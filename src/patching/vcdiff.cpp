/*
 * Decodes VCDIFF deltas: a file header, an optional custom code table, then windows. The custom
 * table is itself decoded as a delta against the default table string. Input feeds bytes either
 * from a caller's buffer or from a VcdInput. Each window is rebuilt in a buffer from add, run and
 * copy instructions, then written whole to a sink. Copies below a window's segment length come
 * from the source, through a 64-slot block cache or by direct reads, or from the previous target
 * window; the rest come from the window being built. Errors are thrown as Failure, and Run turns
 * them into a code and a text.
 */
#include "patching/vcdiff.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "patching/adler32.h"

namespace qm::patching {

namespace {

// Instruction types. The code table stores them as bytes, and a custom table that holds a type
// above kCopy is refused.
enum InstType : uint8_t { kNoop = 0, kAdd = 1, kRun = 2, kCopy = 3 };

// One code-table entry: up to two instructions per opcode byte, half 0 first. A size of 0 means
// the size follows in the instruction section.
struct CodeEntry {
  uint8_t type[2];
  uint8_t size[2];
  uint8_t mode[2];
};

// Default near and same cache sizes. A custom table brings its own sizes, giving near+same+2
// address modes: 0 absolute, 1 back from here, then the near modes, then the same modes.
constexpr int kDefaultNear = 4;
constexpr int kDefaultSame = 3;
// Six 256-byte rows: type, size and mode, each for both halves of an entry.
constexpr size_t kCodeTableStringSize = 1536;
// Block n goes to slot n % 64, so blocks 64 apart evict each other.
constexpr size_t kCacheSlots = 64;  // source blocks kept (1 MiB)
// The largest delta accepted for a custom code table; a larger one is refused as corrupt before
// its bytes are read.
constexpr uint64_t kMaxCodeTableDelta = 65536;

// The RFC 3284 default code table (section 5.6).
void BuildDefaultTable(CodeEntry* t) {
  // set writes entry i and advances i. The calls below fill all 256 entries in opcode order: 1
  // run, 18 adds, 144 copies, 84 add-copy pairs and 9 copy-add pairs.
  int i = 0;
  auto set = [&](uint8_t t1, uint8_t s1, uint8_t m1, uint8_t t2, uint8_t s2, uint8_t m2) {
    t[i].type[0] = t1;
    t[i].size[0] = s1;
    t[i].mode[0] = m1;
    t[i].type[1] = t2;
    t[i].size[1] = s2;
    t[i].mode[1] = m2;
    ++i;
  };
  set(kRun, 0, 0, kNoop, 0, 0);
  // The ADD with size 0 reads its size from the instruction section; the others have sizes 1 to
  // 17.
  for (int s = 0; s <= 17; ++s) set(kAdd, uint8_t(s), 0, kNoop, 0, 0);
  // For each mode there is one copy with an explicit size, then sizes 4 to 18: 16 opcodes per
  // mode, 144 in all.
  for (int m = 0; m <= 8; ++m) {
    set(kCopy, 0, uint8_t(m), kNoop, 0, 0);
    for (int s = 4; s <= 18; ++s) set(kCopy, uint8_t(s), uint8_t(m), kNoop, 0, 0);
  }
  for (int m = 0; m <= 5; ++m)
    for (int a = 1; a <= 4; ++a)
      for (int c = 4; c <= 6; ++c) set(kAdd, uint8_t(a), 0, kCopy, uint8_t(c), uint8_t(m));
  for (int m = 6; m <= 8; ++m)
    for (int a = 1; a <= 4; ++a) set(kAdd, uint8_t(a), 0, kCopy, 4, uint8_t(m));
  for (int m = 0; m <= 8; ++m) set(kCopy, 4, uint8_t(m), kAdd, 1, 0);
}

const CodeEntry* DefaultTable() {
  // The table is built once on first use and never freed, so the pointer stays valid for the life
  // of the process.
  static const auto* table = [] {
    auto* t = new CodeEntry[256];
    BuildDefaultTable(t);
    return t;
  }();
  return table;
}

// A bounded reader over one section of a window; left() gives the bytes not yet taken.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  size_t left() const { return size_t(end - p); }
};

// Thrown inside the decoder only; Decode turns it into a result code.
struct Failure {
  int code;
  const char* text;
};

// Both functions unwind to the catch in Run. Invalid marks malformed delta input.
[[noreturn]] void Fail(int code, const char* text) { throw Failure{code, text}; }
[[noreturn]] void Invalid(const char* text) { Fail(kVcdInvalidInput, text); }

// Integers of the file and window headers.
template <class In>
uint64_t HeaderInt(In& in, uint64_t max) {
  // Base-128: the high bit is set on every byte but the last. The check before the shift keeps
  // v<<7 from losing bits. For example, with max UINT32_MAX, any v above 0x1FFFFFF is rejected
  // before it is shifted.
  uint64_t v = 0;
  for (;;) {
    uint8_t b = in.Byte();
    if (v > (max >> 7)) Invalid("overflow in decode_integer");
    v = (v << 7) | (b & 0x7f);
    if (v > max) Invalid("overflow in decode_integer");
    if (!(b & 0x80)) return v;
  }
}

// Integers of the instruction and address sections.
inline uint32_t SectionInt(Cursor& c) {
  // The same base-128 form, read from a Cursor. It stops at the section end. Since v is at most
  // UINT32_MAX before each shift, the shift fits in 64 bits.
  uint64_t v = 0;
  for (;;) {
    if (c.p >= c.end) Invalid("end-of-input in read_integer");
    uint8_t b = *c.p++;
    v = (v << 7) | (b & 0x7f);
    if (v > UINT32_MAX) Invalid("overflow in read_intger");
    if (!(b & 0x80)) return uint32_t(v);
  }
}

// A buffer of at least `need` bytes that is filled whole soon after it is
// made (a target window, a window's sections). A large one starts on a
// huge-page boundary and is advised to take huge pages: filling fresh memory
// a small page at a time costs a fault per page. The advice is a hint;
// memory that cannot take it is left as it is.
struct LargeBuffer {
  std::unique_ptr<uint8_t[]> block;
  uint8_t* data = nullptr;
  size_t cap = 0;

  // The buffer only grows, and its contents are not kept across a grow. Each use fills it after
  // calling Reserve, so nothing is lost.
  void Reserve(size_t need) {
    if (need <= cap) return;
    constexpr size_t kHuge = size_t(2) << 20;
    size_t n = std::max<size_t>(need, 4096);
    // Example: a need of 3 MiB allocates 5 MiB and rounds data up to the next 2 MiB boundary, so
    // data+3 MiB still fits in the block. Below 2 MiB no slack is added and no advice is given.
    size_t slack = n >= kHuge ? kHuge : 0;
    block.reset();  // the old one goes before the new one is made
    block.reset(new uint8_t[n + slack]);
    uintptr_t at = reinterpret_cast<uintptr_t>(block.get());
    data = slack ? reinterpret_cast<uint8_t*>((at + kHuge - 1) & ~uintptr_t(kHuge - 1)) : block.get();
    cap = n;
    if (slack) {
      // The advised range ends at the last 4 KiB boundary inside the block, so it covers only
      // memory the block owns.
      uintptr_t end = (at + n + slack) & ~uintptr_t(4095);
      madvise(data, end - reinterpret_cast<uintptr_t>(data), MADV_HUGEPAGE);
    }
  }
};

// The delta as the decoder reads it: straight from a caller's buffer, or
// through a VcdInput with a read buffer. Header bytes are taken one by one;
// a window's sections are taken as one contiguous span.
class Input {
 public:
  Input(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  // Streaming mode starts empty, so the first Byte or AtEnd triggers a Refill.
  explicit Input(VcdInput* src) : src_(src), buf_(new uint8_t[kBufSize]) { p_ = end_ = buf_.get(); }

  // True only when no more bytes will come. In memory mode that is when the span is used up; in
  // stream mode it is when a Read returns nothing.
  bool AtEnd() { return p_ >= end_ && !Refill(); }

  uint8_t Byte() {
    if (p_ >= end_ && !Refill()) Invalid("end-of-input inside a header");
    return *p_++;
  }

  void Skip(uint64_t n) {
    while (n > 0) {
      if (p_ >= end_ && !Refill()) Invalid("end-of-input inside a header");
      size_t k = size_t(std::min<uint64_t>(n, uint64_t(end_ - p_)));
      p_ += k;
      n -= k;
    }
  }

  // `n` contiguous bytes, valid until the next call on this input.
  const uint8_t* Take(size_t n, const char* eof_text) {
    // Fast path: the bytes are already in the current buffer and are returned in place.
    if (size_t(end_ - p_) >= n) {
      const uint8_t* r = p_;
      p_ += n;
      return r;
    }
    // In memory mode a short span means end of input. In stream mode the held bytes move into
    // span_ and the rest is read straight from the source. p_ is set to end_, so the next Byte
    // refills.
    if (!src_) Invalid(eof_text);
    span_.Reserve(n);
    size_t have = size_t(end_ - p_);
    memcpy(span_.data, p_, have);
    p_ = end_;
    while (have < n) {
      size_t got = src_->Read(span_.data + have, n - have);
      if (src_->failed()) Fail(kVcdInputError, "delta read failed");
      if (got == 0) Invalid(eof_text);
      have += got;
    }
    return span_.data;
  }

 private:
  static constexpr size_t kBufSize = 65536;

  // A source that reports failure aborts decoding with kVcdInputError, even if it returned bytes.
  // Zero bytes without a failure is taken as end of input.
  bool Refill() {
    if (!src_) return false;
    size_t got = src_->Read(buf_.get(), kBufSize);
    if (src_->failed()) Fail(kVcdInputError, "delta read failed");
    p_ = buf_.get();
    end_ = p_ + got;
    return got > 0;
  }

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  VcdInput* src_ = nullptr;
  std::unique_ptr<uint8_t[]> buf_;
  LargeBuffer span_;
};

}  // namespace

// Block n starts at byte n*kVcdBlockSize. The last block may be short, and a block past the end
// gives zero bytes with success.
int VcdMemorySource::ReadBlock(uint64_t n, uint8_t* buf, size_t* got) {
  uint64_t off = n * kVcdBlockSize;
  if (off >= size_) {
    *got = 0;
    return 0;
  }
  size_t len = size_t(std::min<uint64_t>(kVcdBlockSize, size_ - off));
  memcpy(buf, data_ + off, len);
  *got = len;
  return 0;
}

// Clamps the length to the bytes left; an offset at or past the end copies nothing.
int VcdMemorySource::ReadRange(uint64_t off, uint8_t* buf, size_t len, size_t* got) {
  *got = off >= size_ ? 0 : size_t(std::min<uint64_t>(len, size_ - off));
  memcpy(buf, data_ + off, *got);
  return 0;
}

// The source size is taken once, here. When fstat fails, ok_ stays false and error_ holds errno.
VcdFileSource::VcdFileSource(int fd) : fd_(fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error_ = errno;
    return;
  }
  size_ = uint64_t(st.st_size);
  ok_ = true;
}

int VcdFileSource::ReadBlock(uint64_t n, uint8_t* buf, size_t* got) {
  *got = 0;
  // Refuses block numbers whose offset would not fit a signed file offset.
  if (n > uint64_t(INT64_MAX) / kVcdBlockSize) return EINVAL;
  return ReadRange(n * kVcdBlockSize, buf, kVcdBlockSize, got);
}

int VcdFileSource::ReadRange(uint64_t off, uint8_t* buf, size_t len, size_t* got) {
  *got = 0;
  // Reaching end of file stops the loop with a return of 0 and a short *got. Callers compare *got
  // with the length they expected.
  if (off > uint64_t(INT64_MAX) - len) return EINVAL;
  while (*got < len) {
    ssize_t r = pread(fd_, buf + *got, len - *got, off_t(off) + off_t(*got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno ? errno : EIO;
    }
    if (r == 0) break;
    *got += size_t(r);
  }
  return 0;
}

// Returns the bytes written. A count below len means a write failed or wrote nothing, which Run
// reports as a short write.
size_t VcdFdSink::Write(const uint8_t* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t w = write(fd_, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (w == 0) break;
    done += size_t(w);
  }
  return done;
}

namespace {
// Counts the header bytes taken through it (for the encoding-length check).
struct Counted {
  // Wraps Input so that Window can check the header bytes after the encoding length against the
  // declared length.
  explicit Counted(Input& in) : in(in) {}
  uint8_t Byte() {
    ++count;
    return in.Byte();
  }
  Input& in;
  uint64_t count = 0;
};
}  // namespace

const std::vector<uint8_t>& VcdDefaultCodeTableString() {
  // Lays the default table out as six 256-byte rows, the form that a custom table's delta is
  // decoded against.
  static const std::vector<uint8_t> s = [] {
    std::vector<uint8_t> v(kCodeTableStringSize);
    const CodeEntry* t = DefaultTable();
    for (int i = 0; i < 256; ++i) {
      v[i] = t[i].type[0];
      v[256 + i] = t[i].type[1];
      v[512 + i] = t[i].size[0];
      v[768 + i] = t[i].size[1];
      v[1024 + i] = t[i].mode[0];
      v[1280 + i] = t[i].mode[1];
    }
    return v;
  }();
  return s;
}

// allow_code_table is cleared for the inner decoder that reads a custom table, so that table
// cannot load another table.
struct VcdDecoder::Impl {
  VcdSource* source;
  VcdSink* sink;
  bool allow_code_table = true;

  // custom holds a loaded table; table points at it or at the shared default table.
  CodeEntry custom[256];
  const CodeEntry* table = DefaultTable();
  int s_near = kDefaultNear;
  int s_same = kDefaultSame;
  std::vector<uint32_t> near_cache;
  std::vector<uint32_t> same_cache;
  // next_slot is the round-robin write position in the near cache.
  int next_slot = 0;

  // Target windows: the one being built and the previous one.
  LargeBuffer cur, prev;
  // prev_start and prev_len place the previous window within the whole output, for copies from a
  // target segment.
  uint64_t prev_start = 0, prev_len = 0;

  // Source block cache, direct-mapped.
  struct Slot {
    uint64_t block = UINT64_MAX;
    size_t len = 0;
    std::unique_ptr<uint8_t[]> data;
  };
  Slot slots[kCacheSlots];

  // Both caches start from zero for each window.
  void ResetCaches() {
    std::fill(near_cache.begin(), near_cache.end(), 0);
    std::fill(same_cache.begin(), same_cache.end(), 0);
    next_slot = 0;
  }

  // Each copy address goes into the next near slot in turn, and into same slot addr % (same*256).
  // For example, with 3 same blocks, address 1000 lands at 1000 % 768 = 232.
  void UpdateCaches(uint32_t addr) {
    if (s_near > 0) {
      near_cache[size_t(next_slot)] = addr;
      next_slot = (next_slot + 1) % s_near;
    }
    if (s_same > 0) same_cache[addr % (uint32_t(s_same) * 256u)] = addr;
  }

  const Slot& GetBlock(uint64_t n) {
    // The block count rounds up, so a partial final block is valid. With no source, every block
    // number is out of range.
    uint64_t size = source ? source->Size() : 0;
    uint64_t count = (size + kVcdBlockSize - 1) / kVcdBlockSize;
    if (n >= count) Invalid("source file too short");
    Slot& s = slots[n % kCacheSlots];
    if (s.block == n) return s;
    if (!s.data) s.data.reset(new uint8_t[kVcdBlockSize]);
    // The slot is marked empty before the read, so a failed read never leaves stale bytes tagged
    // as block n.
    s.block = UINT64_MAX;
    size_t got = 0;
    int rc = source->ReadBlock(n, s.data.get(), &got);
    if (rc != 0) Fail(rc, "source read failed");
    // Every block except the last must come back full; the last must hold exactly the remainder.
    uint64_t due = std::min<uint64_t>(kVcdBlockSize, size - n * kVcdBlockSize);
    if (got != due) Invalid("getblk returned short block");
    s.block = n;
    s.len = got;
    return s;
  }

  // A copy from the source. The whole blocks inside a long copy are read
  // straight into the window: read through the cache they would be copied
  // twice, and a run of them is seldom read again soon. The partial blocks
  // at its ends go through the cache, which the next copies often share.
  void CopyFromSource(uint64_t off, uint8_t* dst, size_t len) {
    uint64_t size = source ? source->Size() : 0;
    // The check is written as len > size - off so that off + len cannot overflow.
    if (off > size || len > size - off) Invalid("source file too short");
    while (len > 0) {
      size_t within = size_t(off % kVcdBlockSize);
      // Only a copy that starts at a block boundary, covers at least one whole block and finds
      // that block not cached takes the direct path. For example, off 0 and a length of 2.5 blocks
      // reads 2 blocks directly, then the half block through the cache.
      if (within == 0 && len >= kVcdBlockSize &&
          slots[(off / kVcdBlockSize) % kCacheSlots].block != off / kVcdBlockSize) {
        size_t run = len - len % kVcdBlockSize;
        size_t got = 0;
        int rc = source->ReadRange(off, dst, run, &got);
        // A positive return is an errno-style failure; a zero return requires the full run.
        if (rc > 0) Fail(rc, "source read failed");
        if (rc == 0) {
          if (got != run) Invalid("getblk returned short block");
          dst += run;
          off += run;
          len -= run;
          continue;
        }
      }
      const Slot& s = GetBlock(off / kVcdBlockSize);
      // Copies up to the end of the block or the end of the copy, whichever comes first.
      size_t n = std::min(len, s.len - within);
      memcpy(dst, s.data.get() + within, n);
      dst += n;
      off += n;
      len -= n;
    }
  }

  void ReadFileHeader(Input& c);
  void LoadCodeTable(Input& c);
  // Decodes one window starting at c; returns its target length.
  void Window(Input& c, uint64_t total_out, uint64_t max_output, uint32_t* out_len);
};

void VcdDecoder::Impl::ReadFileHeader(Input& c) {
  // Three magic bytes, then a version byte that must be zero.
  static const uint8_t kMagic[3] = {0xD6, 0xC3, 0xC4};
  uint8_t head[4];
  for (int i = 0; i < 4; ++i) {
    if (c.AtEnd()) Invalid("not a VCDIFF input");
    head[i] = c.Byte();
    if (i < 3 && head[i] != kMagic[i]) Invalid("not a VCDIFF input");
  }
  if (head[3] != 0) Invalid("VCDIFF input version > 0 is not supported");
  // Indicator bit 0 names a secondary compressor, and every ID is refused. Bit 1 loads a custom
  // code table, and bit 2 skips an application header. Any other bit is refused.
  uint8_t ind = c.Byte();
  if (ind & ~0x07) Invalid("unrecognized header indicator bits set");
  if (ind & 0x01) {
    uint8_t id = c.Byte();
    if (id == 1) Fail(kVcdInternal, "unavailable secondary compressor: DJW Static Huffman");
    if (id == 16) Fail(kVcdInternal, "unavailable secondary compressor: FGK Adaptive Huffman");
    Invalid("unknown secondary compressor ID");
  }
  if (ind & 0x02) {
    LoadCodeTable(c);
  } else {
    table = DefaultTable();
    s_near = kDefaultNear;
    s_same = kDefaultSame;
  }
  if (ind & 0x04) {
    c.Skip(HeaderInt(c, UINT32_MAX));  // application header: read and not used
  }
  // The caches are sized only once the table is known, because a custom table sets near and same.
  near_cache.assign(size_t(s_near), 0);
  same_cache.assign(size_t(s_same) * 256, 0);
}

void VcdDecoder::Impl::LoadCodeTable(Input& c) {
  if (!allow_code_table) Invalid("corrupt code-table encoding");
  // The size counts the near and same bytes plus the table delta. For example, a size of 100
  // leaves 98 delta bytes.
  uint64_t size = HeaderInt(c, UINT32_MAX);
  if (size <= 2) Invalid("invalid code table size");
  int near = c.Byte();
  int same = c.Byte();
  uint64_t data_len = size - 2;
  // The table's delta against the default table is small; a large one is
  // not a code table.
  if (data_len > kMaxCodeTableDelta) Invalid("corrupt code-table encoding");
  const uint8_t* table_delta = c.Take(size_t(data_len), "end-of-input inside a header");
  const std::vector<uint8_t>& def = VcdDefaultCodeTableString();
  VcdMemorySource src(def.data(), def.size());
  VcdMemorySink out;
  // The table string is decoded as a delta against the default string, capped at exactly its
  // 1536-byte size.
  VcdDecoder inner(&src, &out);
  inner.impl_->allow_code_table = false;
  inner.set_max_output(kCodeTableStringSize);
  int rc = inner.Decode(table_delta, size_t(data_len));
  if (rc != 0 || out.out.size() != kCodeTableStringSize) Invalid("corrupt code-table encoding");
  const uint8_t* s = out.out.data();
  // The valid modes for this table are absolute, here, the near entries and the same blocks. A
  // half that is not a copy must use mode 0.
  int modes = near + same + 2;
  for (int i = 0; i < 256; ++i) {
    for (int h = 0; h < 2; ++h) {
      uint8_t type = s[h * 256 + i];
      uint8_t sz = s[512 + h * 256 + i];
      uint8_t mode = s[1024 + h * 256 + i];
      if (type > kCopy) Invalid("invalid code-table opcode");
      if (type == kNoop && sz != 0) Invalid("invalid code-table size");
      if (mode >= modes || (type != kCopy && mode != 0)) Invalid("invalid code-table mode");
      custom[i].type[h] = type;
      custom[i].size[h] = sz;
      custom[i].mode[h] = mode;
    }
  }
  table = custom;
  s_near = near;
  s_same = same;
}

void VcdDecoder::Impl::Window(Input& c, uint64_t total_out, uint64_t max_output, uint32_t* out_len) {
  uint8_t ind = c.Byte();
  if (ind & ~0x07) Invalid("unrecognized window indicator bits set");
  // Bit 0 means a source segment and bit 1 a target segment. When both are set, neither applies:
  // no segment is read, and copies can address only the window's own output.
  bool from_source = (ind & 0x01) && !(ind & 0x02);
  bool from_target = (ind & 0x02) && !(ind & 0x01);
  uint64_t sslen = 0, sspos = 0;
  if (from_source || from_target) {
    sslen = HeaderInt(c, UINT32_MAX);
    sspos = HeaderInt(c, UINT64_MAX);
    if (sspos > UINT64_MAX - sslen) Invalid("decoder copy window overflows a file offset");
    if (from_target) {
      // A target segment must lie within output already written, and must start no earlier than
      // the previous window.
      if (sspos + sslen > total_out) Invalid("VCD_TARGET window out of bounds");
      if (sspos < prev_start) Invalid("unsupported VCD_TARGET offset");
    }
  }
  uint64_t enc_len = HeaderInt(c, UINT32_MAX);
  Counted hc(c);
  // From here on every header byte is counted, so enc_len can be checked against the counted bytes
  // plus the three section lengths.
  uint64_t tlen = HeaderInt(hc, UINT32_MAX);
  if (tlen > kVcdMaxWindow) Invalid("hard window size exceeded");
  if (sslen + tlen > UINT32_MAX) Invalid("decoder target window overflows a usize_t");
  uint8_t del = hc.Byte();
  if (del > 7) Invalid("unrecognized delta indicator bits set");
  // Any nonzero delta indicator is refused, so the sections are always read uncompressed.
  if (del != 0) Invalid("invalid delta indicator bits set");
  uint64_t data_len = HeaderInt(hc, UINT32_MAX);
  uint64_t inst_len = HeaderInt(hc, UINT32_MAX);
  uint64_t addr_len = HeaderInt(hc, UINT32_MAX);
  bool has_sum = (ind & 0x04) != 0;
  uint32_t sum = 0;
  if (has_sum) {
    // The Adler-32 of the target window, read big-endian.
    for (int i = 0; i < 4; ++i) sum = (sum << 8) | hc.Byte();
  }
  uint64_t sections = data_len + inst_len + addr_len;
  if (enc_len != hc.count + sections) Invalid("incorrect encoding length (redundent)");
  if (sections > kVcdMaxWindowEncoding) Invalid("window encoding too large");
  // tlen is checked first, so the test total_out > max_output - tlen never underflows.
  if (tlen > max_output || total_out > max_output - tlen) Fail(kVcdLimit, "target exceeds the output limit");

  // The three sections lie one after another: data, then instructions, then addresses.
  const uint8_t* body = c.Take(size_t(sections), "end-of-input inside a window");
  Cursor data{body, body + data_len};
  Cursor inst{data.end, data.end + inst_len};
  Cursor addr{inst.end, inst.end + addr_len};

  // Addresses below seg_len refer to the segment, so the window's own bytes start at address
  // seg_len.
  cur.Reserve(size_t(tlen));
  uint8_t* out = cur.data;
  const uint32_t seg_len = uint32_t(sslen);
  const uint32_t target_len = uint32_t(tlen);
  uint32_t pos = 0;
  ResetCaches();
  const int near_end = 2 + s_near;
  const int same_end = near_end + s_same;

  // Runs until the instructions are used up and the window is full. Running out of instructions
  // first is an error, and an instruction left after the window is full fails the size check.
  while (inst.p < inst.end || pos < target_len) {
    if (inst.p >= inst.end) Invalid("instruction underflow");
    const CodeEntry& e = table[*inst.p++];
    for (int h = 0; h < 2; ++h) {
      uint8_t type = e.type[h];
      if (type == kNoop) continue;
      uint32_t size = e.size[h];
      if (size == 0) size = SectionInt(inst);
      // The check uses subtraction because pos never exceeds target_len, so it cannot overflow.
      if (size > target_len - pos) Invalid("size too large");
      switch (type) {
        case kAdd:
          if (size > data.left()) Invalid("data underflow");
          memcpy(out + pos, data.p, size);
          data.p += size;
          break;
        case kRun:
          if (data.left() < 1) Invalid("data underflow");
          memset(out + pos, *data.p++, size);
          break;
        case kCopy: {
          // here is the address of the next output byte in the combined segment-and-window space.
          // For example, seg_len 1000 and pos 20 give 1020.
          uint64_t here = uint64_t(seg_len) + pos;
          int mode = e.mode[h];
          uint64_t a;
          // Mode 0 is absolute, and mode 1 is a distance back from here. Near modes add an offset
          // to a cached address, and same modes take one byte that indexes a cached address.
          if (mode == 0) {
            a = SectionInt(addr);
          } else if (mode == 1) {
            uint32_t d = SectionInt(addr);
            if (d > here) Invalid("address too large");
            a = here - d;
          } else if (mode < near_end) {
            a = uint64_t(near_cache[size_t(mode - 2)]) + SectionInt(addr);
          } else if (mode < same_end) {
            if (addr.p >= addr.end) Invalid("address underflow");
            a = same_cache[size_t(mode - near_end) * 256 + *addr.p++];
          } else {
            Invalid("invalid code-table mode");
          }
          // Every address must lie before the current output byte; this also bounds the sum in the
          // near modes.
          if (a >= here) Invalid("address too large");
          UpdateCaches(uint32_t(a));
          uint8_t* dst = out + pos;
          if (a < seg_len) {
            // A copy that starts in the segment must also end in it; it cannot run on into the
            // window.
            if (a + size > seg_len) Invalid("size too large");
            if (from_target) {
              uint64_t off = sspos + a;  // lies within the previous window
              memcpy(dst, prev.data + (off - prev_start), size);
            } else {
              CopyFromSource(sspos + a, dst, size);
            }
          } else {
            const uint8_t* src = out + (a - seg_len);
            size_t dist = size_t(dst - src);
            // When source and destination do not overlap, one memcpy is enough.
            if (dist >= size) {
              memcpy(dst, src, size);
            } else {
              // Overlapping copy: the bytes repeat with period dist.
              size_t done = 0;
              while (done < size) {
                // Each round copies no more than the gap between dst+done and src, so it reads
                // only bytes already written. For example, dist 3 and size 8 copy 3 bytes, then 5.
                size_t n = std::min(size - done, size_t(dst + done - src));
                memcpy(dst + done, src, n);
                done += n;
              }
            }
          }
          break;
        }
        default:
          Invalid("invalid code-table opcode");
      }
      pos += size;
    }
  }
  // The window must be exactly full, and every section must be used up exactly.
  if (pos != target_len) Invalid("wrong window length");
  if (data.p != data.end) Invalid("extra data section");
  if (addr.p != addr.end) Invalid("extra address section");
  // The Adler-32 is seeded with 1 and computed over the rebuilt window.
  if (has_sum && VcdAdler32(1, out, target_len) != sum) Invalid("target window checksum mismatch");
  *out_len = target_len;
}

// The decoder owns neither source nor sink. The source may be null when the delta needs none.
VcdDecoder::VcdDecoder(VcdSource* source, VcdSink* sink) : impl_(new Impl) {
  impl_->source = source;
  impl_->sink = sink;
}

VcdDecoder::~VcdDecoder() = default;

int VcdDecoder::Decode(const uint8_t* data, size_t len) {
  Input in(data, len);
  return Run(&in);
}

int VcdDecoder::Decode(VcdInput* input) {
  Input in(input);
  return Run(&in);
}

// input is the Input built by one of the two Decode overloads.
int VcdDecoder::Run(void* input) {
  Input& c = *static_cast<Input*>(input);
  error_.clear();
  total_out_ = 0;
  Impl& d = *impl_;
  // Per-run state is reset here, so a decoder can be run more than once.
  d.prev_start = 0;
  d.prev_len = 0;
  try {
    d.ReadFileHeader(c);
    while (!c.AtEnd()) {
      uint32_t n = 0;
      d.Window(c, total_out_, max_output_, &n);
      // Each window is written before the next one is read. cur and prev then swap, so the written
      // window becomes the previous one for target copies.
      if (n > 0 && d.sink->Write(d.cur.data, n) != n) {
        error_ = "short write of a target window";
        return kVcdShortWrite;
      }
      d.prev_start = total_out_;
      d.prev_len = n;
      total_out_ += n;
      std::swap(d.cur, d.prev);
    }
  } catch (const Failure& f) {
    error_ = f.text;
    return f.code;
  } catch (const std::bad_alloc&) {
    error_ = "out of memory";
    return kVcdInternal;
  }
  return kVcdOk;
}

namespace {
// With source_fd below 0 the decoder has no source, and any copy from a source segment fails.
int DecodeToFile(VcdDecoder::InputKind kind, const uint8_t* delta, size_t len, VcdInput* input, int source_fd,
                 int out_fd, std::string* diag, uint64_t max_output) {
  std::unique_ptr<VcdFileSource> src;
  if (source_fd >= 0) {
    src = std::make_unique<VcdFileSource>(source_fd);
    if (!src->ok()) {
      if (diag) *diag = "cannot take the source size";
      // Returns the errno from fstat, or EIO when that is zero.
      return src->error() ? src->error() : EIO;
    }
  }
  VcdFdSink sink(out_fd);
  VcdDecoder dec(src.get(), &sink);
  dec.set_max_output(max_output);
  int rc = kind == VcdDecoder::kMemory ? dec.Decode(delta, len) : dec.Decode(input);
  // diag takes the decoder's error text whatever the result.
  if (diag) *diag = dec.error_text();
  return rc;
}
}  // namespace

int DecodeDeltaToFile(const uint8_t* delta, size_t len, int source_fd, int out_fd, std::string* diag,
                      uint64_t max_output) {
  return DecodeToFile(VcdDecoder::kMemory, delta, len, nullptr, source_fd, out_fd, diag, max_output);
}

int DecodeDeltaStreamToFile(VcdInput* input, int source_fd, int out_fd, std::string* diag, uint64_t max_output) {
  return DecodeToFile(VcdDecoder::kStream, nullptr, 0, input, source_fd, out_fd, diag, max_output);
}

}  // namespace qm::patching
