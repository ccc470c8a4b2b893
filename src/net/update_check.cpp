/*
 * Checks update files on disk: reads a whole file under a size limit, decodes a base64 Ed25519
 * public key, verifies a signature with OpenSSL, hashes a file with SHA-256 into lower-case hex,
 * and adds execute bits where read bits are set. Files to be read are opened through OpenForCheck,
 * which converts the GBK path to a system path. Signature checking takes three separate calls
 * (read, decode, verify), and no state is kept between calls.
 */
#include "net/update_check.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "net/exports_update.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"
#include "runtime/export_guard.h"
#include "runtime/text.h"

namespace qm::net {

namespace {

// The file of a GBK path opened for reading; -1 when it is missing,
// unreadable or not a regular file (a FIFO or a device is refused at once).
int OpenForCheck(const char* gbk_path) {
  // A null or empty path is refused before any conversion.
  if (!gbk_path || !*gbk_path) return -1;
  return platform::OpenRegularFileForRead(platform::ToSystemPath(gbk_path).c_str());
}

// Hands every chunk of the open file to `take`; false on a read error or
// when `take` refuses a chunk.
template <typename F>
bool ReadChunks(int fd, F take) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Zero bytes means end of file, so every chunk has been handed over.
    if (n == 0) return true;
    if (!take(buf, static_cast<size_t>(n))) return false;
  }
}

}  // namespace

bool ReadWholeForCheck(const char* gbk_path, size_t limit, std::string& out) {
  platform::UniqueFd fd(OpenForCheck(gbk_path));
  // Fails without reading when the file did not open; the limit is passed on to ReadWholeFd.
  return fd.valid() && platform::ReadWholeFd(fd.get(), out, limit);
}

std::optional<std::string> DecodeEd25519PublicKey(const std::string& base64) {
  std::string text;
  // Whitespace anywhere, such as the line breaks of a pasted key, is dropped before the length
  // check.
  for (char c : base64) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') text += c;
  }
  if (text.size() != 44) return std::nullopt;  // 32 bytes: 43 digits and one '='
  unsigned char raw[48];
  int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A failed decode returns -1. Any 44 digits decode to 33 bytes, but only a single trailing '='
  // leaves 32 real key bytes; "==" would leave 31.
  if (n != 33 || text[43] != '=' || text[42] == '=') return std::nullopt;  // padding decodes as a zero byte
  return std::string(reinterpret_cast<char*>(raw), 32);
}

int32_t VerifyEd25519(const std::string& message, const std::string& signature, const std::string& raw_key) {
  if (raw_key.size() != 32) return -1;
  // A signature of the wrong length is a plain mismatch (0), while a bad key gives -1.
  if (signature.size() != 64) return 0;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key.data()),
                                  raw_key.size()),
      &EVP_PKEY_free);
  if (!key) return -1;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest is null and one EVP_DigestVerify call covers
  // the whole message.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return -1;
  int r = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // Any result other than 1, OpenSSL errors included, counts as not verified.
  return r == 1 ? 1 : 0;
}

std::optional<std::string> FileSha256Hex(const std::string& file) {
  platform::UniqueFd fd(OpenForCheck(file.c_str()));
  if (!fd.valid()) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  if (!ReadChunks(fd.get(), [&](const char* data, size_t len) { return EVP_DigestUpdate(ctx.get(), data, len) == 1; }))
    return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Requiring 32 bytes fixes the answer at 64 hex digits.
  if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1 || n != 32) return std::nullopt;
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    char pair[3];
    // Each byte becomes two digits, e.g. 0x0a gives "0a"; pair has room for the NUL.
    std::snprintf(pair, sizeof pair, "%02x", md[i]);
    hex += pair;
  }
  return hex;
}

bool MakeExecutable(const std::string& file) {
  std::string path = platform::ToSystemPath(file);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Only the permission bits are kept for chmod. Example: 0640 becomes 0750.
  mode_t mode = st.st_mode & 07777;
  if (mode & S_IRUSR) mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  return chmod(path.c_str(), mode) == 0;
}

}  // namespace qm::net
