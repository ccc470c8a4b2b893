#include "patching/sys_path.h"

#include <iconv.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace qm::patching {

std::string GbkToUtf8Text(std::string_view gbk) {
  bool ascii = true;
  for (unsigned char c : gbk) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(gbk);
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == iconv_t(-1)) return std::string(gbk);
  std::string out;
  std::vector<char> buf(gbk.size() * 4 + 16);
  const char* in = gbk.data();
  size_t in_left = gbk.size();
  while (in_left > 0) {
    char* o = buf.data();
    size_t o_left = buf.size();
    char* ip = const_cast<char*>(in);
    size_t r = iconv(cd, &ip, &in_left, &o, &o_left);
    out.append(buf.data(), size_t(o - buf.data()));
    in = ip;
    if (r == size_t(-1)) {
      if (errno == E2BIG) continue;
      // A bad or cut multibyte sequence: one replacement, skip one byte.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

std::string SystemPath(std::string_view gbk_path) {
  std::string p = GbkToUtf8Text(gbk_path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

bool Md5OfFd(int fd, uint8_t digest[16]) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
  std::vector<uint8_t> buf(1 << 16);
  off_t off = 0;
  for (;;) {
    ssize_t r = pread(fd, buf.data(), buf.size(), off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(r));
    off += r;
  }
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1 && len == 16;
}

}  // namespace qm::patching
