// VCDIFF decoder on arbitrary deltas, against a fixed 64 KiB source.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_source.h"
#include "patching/vcdiff.h"

namespace {
class CountingSink : public qm::patching::VcdSink {
 public:
  size_t Write(const uint8_t*, size_t len) override { return len; }
};

// Hands the delta over in small uneven pieces.
class PieceInput : public qm::patching::VcdInput {
 public:
  PieceInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(uint8_t* buf, size_t len) override {
    size_t n = std::min({len, size_ - pos_, size_t(1 + (pos_ * 7) % 61)});
    if (n) memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> source = FuzzSource(65536);
  qm::patching::VcdMemorySource src(source.data(), source.size());
  CountingSink sink;
  qm::patching::VcdDecoder dec(&src, &sink);
  dec.set_max_output(64u << 20);
  int rc = dec.Decode(data, size);
  uint64_t out = dec.total_out();
  PieceInput in(data, size);
  int rc2 = dec.Decode(&in);
  // Both ways of reading the delta give the same result.
  if (rc != rc2 || out != dec.total_out()) __builtin_trap();
  return 0;
}
