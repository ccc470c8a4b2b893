// bsdiff 4 applier on arbitrary patches, against a fixed 4 KiB old file.
#include <cstddef>
#include <cstdint>

#include "fuzz_source.h"
#include "patching/bspatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> old = FuzzSource(4096);
  try {
    BsPatchBuffers(old.data(), old.size(), data, size, 16u << 20);
  } catch (const BsPatchException&) {
  }
  return 0;
}
