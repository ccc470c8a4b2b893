// The one-shot compression and zip-entry functions behind the patching
// exports (miniz levels, flags and results); not for other subsystems.
#pragma once

#include <cstdint>

namespace qm::patching {

// Whether a script's buffers can be used: a length to read and write back,
// and a pointer behind every length that is not 0.
bool BuffersValid(const uint8_t* dest, const uint32_t* dest_len, const uint8_t* src, uint32_t src_len);
int Compress(uint8_t* dest, uint32_t* dest_len, const uint8_t* src, uint32_t src_len, int level);
int Uncompress(uint8_t* dest, uint32_t* dest_len, const uint8_t* src, uint32_t src_len);
bool AddToArchive(const char* zip_filename, const char* archive_name, const void* buf, uint64_t buf_size,
                  const void* comment, uint16_t comment_size, uint32_t level_and_flags);
void* ExtractToHeap(const char* zip_filename, const char* archive_name, uint64_t* size, uint32_t flags);

}  // namespace qm::patching
