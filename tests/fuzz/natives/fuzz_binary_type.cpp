/*
 * Runs the binary classifier on any bytes; the size's two low bits pick the third argument and the
 * name.
 */
#include <cstddef>
#include <cstdint>

#include "natives/binary_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t kind = 0;
  qm::natives::ClassifyBinaryBytes(data, size, size & 1, size & 2 ? "x.pif" : "x.exe", kind);
  return 0;
}
