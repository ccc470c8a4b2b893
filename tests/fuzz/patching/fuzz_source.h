// The fixed old file / source the patching fuzz targets decode against (the
// seed generator makes its seeds against the same bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> FuzzSource(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131 + (i >> 8)) & 0xff);
  return v;
}
