// Zip archives read by minizip straight from a buffer in memory.
#pragma once

#include <cstdint>

#include <minizip/unzip.h>

namespace qm::platform::zipmem {

// The buffer and read position minizip's callbacks work on. Reads stop at the
// end of the buffer and seeks past it fail.
struct ZipMemoryStream {
  const uint8_t* data;
  uint64_t size;
  uint64_t pos;
};

// Opens the archive in *stream (name is only minizip's label for it); nullptr
// when the bytes are no zip archive. *stream must outlive the handle, which
// the caller closes with unzClose.
unzFile OpenZipInMemory(ZipMemoryStream* stream, const char* name);

}  // namespace qm::platform::zipmem
