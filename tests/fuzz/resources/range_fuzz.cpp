// The Range header parser: any bytes, any body size; a part must lie inside
// the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "resources/resource_scheme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t body;
  memcpy(&body, data, 8);
  body %= (uint64_t{1} << 40);
  std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
  uint64_t first = 0, last = 0;
  if (qm::resources::ParseByteRange(header, body, &first, &last) == qm::resources::RangeKind::kPart) {
    if (!(first <= last && last < body)) abort();
  }
  bool nul = false;
  std::string decoded = qm::resources::UnescapeUrl(header, &nul);
  if (decoded.size() > header.size()) abort();
  (void)qm::resources::IsContainedRelativePath(decoded);
  (void)qm::resources::MimeTypeFor(decoded);
  return 0;
}
