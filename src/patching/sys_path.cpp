/*
 * Forwards text conversion and path translation to the layers below, and computes an MD5 of an
 * open file's whole content for the patching code.
 */
#include "patching/sys_path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/path.h"
#include "runtime/md5.h"
#include "runtime/text.h"

namespace qm::patching {

std::string GbkToUtf8Text(std::string_view gbk) { return GbkToUtf8(gbk); }
std::string Utf8ToGbkText(std::string_view utf8) { return Utf8ToGbk(utf8); }

std::string SystemPath(std::string_view gbk_path, bool game_folder) {
  return ToSystemPath(gbk_path, game_folder);
}

bool Md5OfFd(int fd, uint8_t digest[16]) {
  Md5 md5;
  md5.Init();
  std::vector<uint8_t> buf(1 << 16);
  off_t off = 0;
  for (;;) {
    // pread reads from an explicit offset, so the descriptor's own position is neither used nor
    // moved. An interrupted read is retried; any other error gives false.
    ssize_t r = pread(fd, buf.data(), buf.size(), off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    md5.Update(buf.data(), uint32_t(r));
    off += r;
  }
  md5.Final(digest);
  return true;
}

}  // namespace qm::patching
