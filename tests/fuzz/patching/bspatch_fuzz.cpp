// bsdiff 4 applier on arbitrary patches, against a fixed 4 KiB old file, on
// one thread and on two: both must refuse the same patches and build the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_source.h"
#include "patching/bspatch.h"

namespace {

// Whether the patch was accepted; the new file goes to `out`.
bool Run(const std::vector<uint8_t>& old, const uint8_t* data, size_t size, qm::patching::BsThreads threads,
         qm::patching::BsPatchOutput& out) {
  try {
    out = qm::patching::BsPatchBuffers(old.data(), old.size(), data, size, 16u << 20, threads);
    return true;
  } catch (const qm::patching::BsPatchException&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> old = FuzzSource(4096);
  qm::patching::BsPatchOutput one, two;
  bool ok_one = Run(old, data, size, qm::patching::BsThreads::kOff, one);
  bool ok_two = Run(old, data, size, qm::patching::BsThreads::kOn, two);
  if (ok_one != ok_two) abort();
  if (ok_one && (one.size != two.size || memcmp(one.data.get(), two.data.get(), one.size) != 0)) abort();
  return 0;
}
