// Adler-32 (RFC 1950) of the VCDIFF window checksums, with a vector path on
// processors that have AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::patching {

uint32_t VcdAdler32(uint32_t adler, const uint8_t* data, size_t len);

}  // namespace qm::patching
