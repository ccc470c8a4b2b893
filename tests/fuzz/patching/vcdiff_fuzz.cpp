// VCDIFF decoder on arbitrary deltas, against a fixed 64 KiB source.
#include <cstddef>
#include <cstdint>

#include "fuzz_source.h"
#include "patching/vcdiff.h"

namespace {
class CountingSink : public VcdSink {
 public:
  size_t Write(const uint8_t*, size_t len) override { return len; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> source = FuzzSource(65536);
  VcdMemorySource src(source.data(), source.size());
  CountingSink sink;
  VcdDecoder dec(&src, &sink);
  dec.set_max_output(64u << 20);
  dec.Decode(data, size);
  return 0;
}
