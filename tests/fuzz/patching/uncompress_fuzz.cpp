// The whole-buffer inflate export on arbitrary bytes, against zlib's own
// uncompress: both must accept the same streams and give the same bytes, and
// an output buffer one byte short must be refused, never overrun.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "patching/exports_patching.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kRoom = 256 << 10;
  std::vector<uint8_t> ours(kRoom), ref(kRoom);
  uint32_t ours_len = kRoom;
  uLongf ref_len = kRoom;
  int rc = qm_uncompress(ours.data(), &ours_len, data, uint32_t(size));
  int ref_rc = uncompress(ref.data(), &ref_len, data, uLong(size));
  if ((rc == Z_OK) != (ref_rc == Z_OK)) abort();
  if (rc != Z_OK) return 0;
  if (ours_len != ref_len || memcmp(ours.data(), ref.data(), ours_len) != 0) abort();
  if (ours_len == 0) return 0;
  // Exactly one byte too little room: refused, and nothing written past it.
  std::vector<uint8_t> tight(ours_len + 16, 0xA5);
  uint32_t tight_len = ours_len - 1;
  if (qm_uncompress(tight.data(), &tight_len, data, uint32_t(size)) == Z_OK) abort();
  for (size_t i = ours_len - 1; i < tight.size(); ++i)
    if (tight[i] != 0xA5) abort();
  return 0;
}
