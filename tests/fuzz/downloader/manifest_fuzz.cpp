// The download manifest parser on arbitrary bytes: it never crashes, and what
// it accepts keeps its promises (safe paths, sizes that add up).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "downloader/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::downloader;
  Manifest m;
  std::string error;
  if (!ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size), &m, &error)) return 0;
  int64_t sum = 0;
  for (const ManifestFile& f : m.files) {
    if (!IsSafeRelativePath(f.path) || f.size < 0) std::abort();
    sum += f.size;
  }
  if (sum != m.total_size || m.files.empty() || m.seed_md5.size() != 32) std::abort();
  return 0;
}
