// A small reader of minidump files for the tests: header, stream directory
// and the streams the launcher writes, each checked against the file's size.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// One record as Threads() reads it; stack_rva and context_rva are file offsets into the same data,
// like every rva this reader hands out.
struct MdThread {
  uint32_t tid = 0;
  uint64_t stack_start = 0;
  uint32_t stack_size = 0, stack_rva = 0;
  uint32_t context_size = 0, context_rva = 0;
};

struct MdModule {
  uint64_t base = 0;
  uint32_t size = 0;
  std::string name;
};

class MinidumpReader {
 public:
  // Reads the whole file, then checks the 32-byte header and the directory of 12-byte entries
  // (type, size, rva): with count 3 at dir 32, bytes 32 to 67 must lie in the file. Every stream's
  // range is checked here, so Stream() only answers ranges inside data_, and a type listed twice
  // fails the load.
  bool Load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return Fail("cannot open " + path);
    data_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (data_.size() < 32) return Fail("short file");
    if (U32(0) != 0x504d444d) return Fail("no MDMP signature");
    // Only the low 16 bits are compared; the high half may hold anything.
    if ((U32(4) & 0xFFFF) != 0xa793) return Fail("bad version");
    uint32_t count = U32(8), dir = U32(12);
    flags_ = U64(24);
    if (!Fits(dir, uint64_t(count) * 12)) return Fail("directory out of range");
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t type = U32(dir + 12 * i), size = U32(dir + 12 * i + 4), rva = U32(dir + 12 * i + 8);
      if (!Fits(rva, size)) return Fail("stream out of range");
      if (streams_.count(type)) return Fail("stream twice");
      streams_[type] = {rva, size};
    }
    return true;
  }

  bool Has(uint32_t type) const { return streams_.count(type) > 0; }
  // An absent type answers {0, 0}, which Threads() and Modules() treat as an empty list because
  // its size is below 4.
  std::pair<uint32_t, uint32_t> Stream(uint32_t type) const {
    auto it = streams_.find(type);
    return it == streams_.end() ? std::pair<uint32_t, uint32_t>{0, 0} : it->second;
  }
  uint64_t flags() const { return flags_; }
  const std::string& error() const { return error_; }

  uint16_t U16(uint64_t off) const { return Get<uint16_t>(off); }
  uint32_t U32(uint64_t off) const { return Get<uint32_t>(off); }
  uint64_t U64(uint64_t off) const { return Get<uint64_t>(off); }
  // Written as a subtraction so off + size cannot overflow: with 100 bytes, Fits(90, 20) fails
  // because 20 > 100 - 90.
  bool Fits(uint64_t off, uint64_t size) const { return off <= data_.size() && size <= data_.size() - off; }
  const char* Bytes(uint64_t off) const { return data_.data() + off; }

  // MINIDUMP_STRING as UTF-8 (ASCII paths in the tests).
  std::string String(uint32_t rva) const {
    // The length prefix counts bytes, and the check also covers the two-byte terminator; len 6
    // gives three characters, and any unit above 0x7F becomes '?'.
    if (!Fits(rva, 4)) return "<bad>";
    uint32_t len = U32(rva);
    if (!Fits(rva + 4, len + 2ull)) return "<bad>";
    std::string out;
    for (uint32_t i = 0; i < len; i += 2) {
      uint16_t u = U16(rva + 4 + i);
      out += u < 0x80 ? static_cast<char>(u) : '?';
    }
    return out;
  }

  std::vector<MdThread> Threads() const {
    std::vector<MdThread> out;
    auto [rva, size] = Stream(3);
    if (size < 4) return out;
    uint32_t n = U32(rva);
    // A count the stream cannot hold yields no threads at all, not a partial list; n is widened
    // first so n * 48 cannot wrap.
    if (4 + uint64_t(n) * 48 > size) return out;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t t = rva + 4 + 48 * i;
      MdThread th;
      th.tid = U32(t);
      th.stack_start = U64(t + 24);
      th.stack_size = U32(t + 32);
      th.stack_rva = U32(t + 36);
      th.context_size = U32(t + 40);
      th.context_rva = U32(t + 44);
      out.push_back(th);
    }
    return out;
  }

  std::vector<MdModule> Modules() const {
    std::vector<MdModule> out;
    auto [rva, size] = Stream(4);
    if (size < 4) return out;
    uint32_t n = U32(rva);
    if (4 + uint64_t(n) * 108 > size) return out;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t m = rva + 4 + 108 * i;
      // Offsets 0, 8 and 20 of each 108-byte record hold the base, the size and the rva of the
      // name string.
      out.push_back({U64(m), U32(m + 8), String(U32(m + 20))});
    }
    return out;
  }

 private:
  template <typename T>
  T Get(uint64_t off) const {
    // An out-of-range read answers a zero value rather than failing, so truncated data reads as 0.
    T v{};
    if (Fits(off, sizeof(T))) std::memcpy(&v, data_.data() + off, sizeof(T));
    return v;
  }
  // Always answers false so Load can write return Fail(...); the text then stays readable through
  // error().
  bool Fail(const std::string& e) {
    error_ = e;
    return false;
  }
  std::vector<char> data_;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams_;
  uint64_t flags_ = 0;
  std::string error_;
};
