/*
 * Lets minizip read a zip archive from a buffer in memory instead of a file. OpenZipInMemory hands
 * minizip a table of callbacks with the ZipMemoryStream as opaque. MemOpen rewinds that stream and
 * returns it as the handle, so every later read, tell and seek moves the same pos. Writes take
 * nothing, and close and error always report success.
 */
#include "platform/zip_memory.h"

#include <cstring>

namespace qm::platform::zipmem {
namespace {

voidpf ZCALLBACK MemOpen(voidpf opaque, const void*, int) {
  auto* s = static_cast<ZipMemoryStream*>(opaque);
  s->pos = 0;
  return s;
}

uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<ZipMemoryStream*>(stream);
  // When pos lies at or past the end, nothing is left: with size 10 and pos 12 this gives 0, and
  // the read returns 0.
  uint64_t left = s->pos < s->size ? s->size - s->pos : 0;
  // The count is never more than the caller asked for, so narrowing it to uLong cannot cut it
  // short.
  uLong n = size < left ? size : static_cast<uLong>(left);
  if (n == 0) return 0;
  memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return n;
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) { return static_cast<ZipMemoryStream*>(stream)->pos; }

long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<ZipMemoryStream*>(stream);
  uint64_t base;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = s->size;
      break;
    default:
      return -1;
  }
  // Rejects any target past the end and leaves pos unchanged. With size 100, SEEK_END with offset
  // 0 lands on 100, but SEEK_CUR from 90 with offset 20 gives 110 and fails.
  if (offset > s->size || base + offset > s->size) return -1;
  s->pos = base + offset;
  return 0;
}

int ZCALLBACK MemClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

}  // namespace

unzFile OpenZipInMemory(ZipMemoryStream* stream, const char* name) {
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = MemOpen;
  funcs.zread_file = MemRead;
  funcs.zwrite_file = MemWrite;
  funcs.ztell64_file = MemTell;
  funcs.zseek64_file = MemSeek;
  funcs.zclose_file = MemClose;
  funcs.zerror_file = MemError;
  funcs.opaque = stream;
  return unzOpen2_64(name, &funcs);
}

}  // namespace qm::platform::zipmem
