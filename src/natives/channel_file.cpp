/*
 * Writes and reads a 64-byte channel file: a fixed 16-byte head marker at offset 0, a
 * little-endian channel number at offset 32, and a tail marker built from the head at the end. The
 * reader checks the head, then the file's last 16 bytes, then reads the number, so longer files
 * still pass. Both markers are function-local statics, built on first use.
 */
#include "natives/channel_file.h"
#include "platform/regular_file.h"

#include <cstdio>
#include <cstring>

namespace qm::natives {
namespace {

// Fills all 16 bytes: tail[0] is head[0], tail[1..6] are head[10..15], and tail[7..15] are
// head[1..9].
ChannelMarker MakeTail(const ChannelMarker& head) {
  ChannelMarker tail{};
  size_t k = 0;
  tail[k++] = head[0];
  for (size_t i = 10; i < 16; ++i) tail[k++] = head[i];
  for (size_t i = 1; i < 10; ++i) tail[k++] = head[i];
  return tail;
}

}  // namespace

const ChannelMarker& ChannelHeadMarker() {
  static const ChannelMarker head{0x51, 0x4D, 0xC3, 0x76, 0x6A, 0x62, 0x9E, 0x17,
                                  0x43, 0x48, 0xA5, 0x4E, 0x01, 0x7C, 0xE2, 0x3B};
  return head;
}

const ChannelMarker& ChannelTailMarker() {
  static const ChannelMarker tail = MakeTail(ChannelHeadMarker());
  return tail;
}

ChannelRead ReadChannelFile(const std::string& path, int32_t* channel) {
  FILE* f = platform::FopenRegularFile(path.c_str(), "rb");
  if (!f) return ChannelRead::kOpenFailed;
  unsigned char buf[16];
  bool ok =
      fseek(f, 0, SEEK_SET) == 0 && fread(buf, 1, 16, f) == 16 && memcmp(buf, ChannelHeadMarker().data(), 16) == 0;
  // The tail is found by seeking from the end, so a file shorter than 16 bytes fails here.
  ok = ok && fseek(f, -16, SEEK_END) == 0 && fread(buf, 1, 16, f) == 16 &&
       memcmp(buf, ChannelTailMarker().data(), 16) == 0;
  // The number needs at least 36 bytes in the file.
  ok = ok && fseek(f, 32, SEEK_SET) == 0 && fread(buf, 1, 4, f) == 4;
  fclose(f);
  if (!ok) return ChannelRead::kBadContent;
  // For example, bytes 05 00 00 00 give 5, and FF FF FF FF give -1 after the cast.
  uint32_t v = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
               static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
  if (channel) *channel = static_cast<int32_t>(v);
  return ChannelRead::kOk;
}

bool WriteChannelFile(const std::string& path, int32_t channel) {
  unsigned char file[64] = {};
  memcpy(file, ChannelHeadMarker().data(), 16);
  uint32_t v = static_cast<uint32_t>(channel);
  // Bytes 16-31 and 36-47 stay zero from the initialiser.
  for (int i = 0; i < 4; ++i) file[32 + i] = static_cast<unsigned char>(v >> (8 * i));
  memcpy(file + 48, ChannelTailMarker().data(), 16);
  FILE* f = platform::FopenRegularFile(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(file, 1, sizeof file, f) == sizeof file;
  // fclose runs even after a short write, so the handle is always released.
  return fclose(f) == 0 && ok;
}

}  // namespace qm::natives
