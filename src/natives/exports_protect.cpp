// Sealed page data and signature checks.
//
// The sealing key is 32 random bytes in "page-store.key" in the user's data
// folder ($XDG_DATA_HOME or ~/.local/share, then "quillmarsh/"), a folder of
// mode 0700 and a file of mode 0600 owned by the user; a key file that others
// can read or that belongs to someone else is not used. Sealed text:
// base64(nonce (12) | cipher text | tag (16)) with the associated data
// "qm-page-store-1".
#include "natives/exports_protect.h"
#include "natives/protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/update_check.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"

namespace qm::natives {

namespace {

// Sizes for AES-256-GCM: a 32-byte key, the 12-byte nonce that opens each sealed box and the
// 16-byte tag that closes it. ProtectText and UnprotectText lay out and split every box by these
// numbers, so changing any of them makes texts sealed earlier unreadable.
constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
// Bound into every tag as associated data without its terminating NUL (Gcm passes sizeof minus 1),
// so a box sealed under any other associated data fails to open.
constexpr char kAad[] = "qm-page-store-1";

// Only an absolute base is taken: XDG_DATA_HOME when it starts with '/', else HOME plus
// "/.local/share" when HOME starts with '/'. An empty answer means no folder, and UserKey then
// reports no key. Example: XDG unset and HOME=/home/a gives "/home/a/.local/share" followed by the
// fixed folder name.
std::string DataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && *xdg == '/')
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home == '/')
    base = std::string(home) + "/.local/share";
  else
    return {};
  return base + "/quillmarsh";
}

// The file is opened without following links, and fstat checks that same open file. It must belong
// to the effective user, grant nothing to group or others, be exactly 32 bytes long and be filled
// by a single read. On false the bytes in key are not to be used.
bool ReadKey(const std::string& path, unsigned char* key) {
  int fd = platform::OpenRegularFileForRead(path.c_str(), /*follow_links=*/false);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
            st.st_size == static_cast<off_t>(kKeySize) && read(fd, key, kKeySize) == static_cast<ssize_t>(kKeySize);
  close(fd);
  if (!ok) runtime::LogPrintf("page store key %s refused (owner, mode or size)", path.c_str());
  return ok;
}

// The user's key, made on first use. Cached for the process.
bool UserKey(unsigned char* key) {
  // One mutex guards both the cache and the whole read-or-create sequence, so threads of one
  // process never make two keys. Other processes are kept apart by O_EXCL below.
  static std::mutex mutex;
  static bool have = false;
  static unsigned char cached[kKeySize];
  std::lock_guard<std::mutex> lock(mutex);
  // After the first success every call copies the cached key and never touches the disk. A failure
  // leaves have false, so the next call tries again.
  if (have) {
    memcpy(key, cached, kKeySize);
    return true;
  }
  std::string folder = DataFolder();
  if (folder.empty()) return false;
  // The result of mkdir is ignored because an existing folder is fine. The lstat check decides,
  // and lstat rather than stat means a link put in place of the folder is refused.
  mkdir(folder.c_str(), 0700);
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    runtime::LogPrintf("page store folder %s refused (owner or mode)", folder.c_str());
    return false;
  }
  std::string path = folder + "/page-store.key";
  if (!ReadKey(path, cached)) {
    // O_EXCL with O_NOFOLLOW creates the file only when nothing has that name yet. A key file that
    // ReadKey refused for owner or mode is therefore never overwritten: open fails, and the second
    // ReadKey refuses it again.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (!ReadKey(path, cached)) return false;  // another process made it meanwhile
    } else {
      // The key counts only when random bytes were drawn, written in full and synced. fsync runs
      // even after a failed write, but the result stays false.
      bool ok = RAND_bytes(cached, kKeySize) == 1 && write(fd, cached, kKeySize) == static_cast<ssize_t>(kKeySize);
      ok = fsync(fd) == 0 && ok;
      close(fd);
      if (!ok) {
        // A partly written key file is removed, so the next call can create it afresh instead of
        // refusing a short file on every later call.
        unlink(path.c_str());
        return false;
      }
    }
  }
  have = true;
  memcpy(key, cached, kKeySize);
  return true;
}

// EVP_EncodeBlock writes 4 characters for each 3 bytes, padded with '=', and then a NUL, hence the
// +1. The string is cut to the count it returns, which drops the NUL. Example: a 29-byte box
// (nonce, 1 byte, tag) becomes 40 characters.
std::string Base64(const std::vector<unsigned char>& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

// EVP_DecodeBlock counts whole 3-byte groups and treats padding as zero bytes, so each trailing
// '=' is subtracted. Example: 40 characters decode to 30 bytes, and one '=' at the end leaves 29.
// The length must be a positive multiple of 4, which also keeps in[len - 2] inside the text.
bool Unbase64(const char* in, size_t len, std::vector<unsigned char>* out) {
  if (len == 0 || len % 4 != 0) return false;
  out->assign(len / 4 * 3, 0);
  int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(in), static_cast<int>(len));
  if (n < 0) return false;
  size_t pad = (in[len - 1] == '=') + (in[len - 2] == '=');
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

// Writes size bytes plus a NUL, so lenOut must exceed size by at least one. Otherwise nothing is
// written and -1 comes back. The count returned leaves out the NUL.
int32_t Emit(const void* data, size_t size, char* output, int32_t lenOut) {
  if (!output || lenOut <= 0 || size + 1 > static_cast<size_t>(lenOut)) return -1;
  memcpy(output, data, size);
  output[size] = '\0';
  return static_cast<int32_t>(size);
}

// One routine serves both directions. Sealing writes len cipher bytes to out and the tag to tag.
// Opening takes the expected tag from tag and succeeds only when it matches, so any change to the
// nonce, cipher text, tag or associated data gives false. The associated data goes in before the
// text, an empty text skips the text update, and the context is freed on every path.
bool Gcm(bool seal, const unsigned char* key, const unsigned char* nonce, const unsigned char* in, size_t len,
         unsigned char* out, unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int n = 0;
  bool ok = (seal ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce)
                  : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce)) == 1;
  auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  ok = ok && update(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(kAad), sizeof(kAad) - 1) == 1;
  ok = ok && (len == 0 || update(ctx, out, &n, in, static_cast<int>(len)) == 1);
  if (seal) {
    ok = ok && EVP_EncryptFinal_ex(ctx, out + len, &n) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  } else {
    // The expected tag has to be set before DecryptFinal_ex, because the comparison happens in
    // that call.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, out + len, &n) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Decodes pairs of hex digits in either case. An odd length or any character that is not a hex
// digit fails. out is cleared first so it holds only this text's bytes, and an empty text gives
// true with no bytes.
bool Hex(const std::string& text, std::vector<unsigned char>* out) {
  if (text.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char part[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    if (!isxdigit(static_cast<unsigned char>(part[0])) || !isxdigit(static_cast<unsigned char>(part[1]))) return false;
    out->push_back(static_cast<unsigned char>(strtoul(part, &end, 16)));
  }
  return true;
}

}  // namespace

// The box is the nonce, then cipher text as long as the input, then the tag. The stack copy of the
// key is wiped whether sealing worked or not. An empty input still gives a 28-byte box, which is
// 40 base64 characters.
std::optional<std::string> ProtectText(std::string_view input) {
  unsigned char key[kKeySize];
  if (!UserKey(key)) return std::nullopt;
  std::vector<unsigned char> box(kNonceSize + input.size() + kTagSize);
  bool ok = RAND_bytes(box.data(), kNonceSize) == 1 &&
            Gcm(true, key, box.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                box.data() + kNonceSize, box.data() + kNonceSize + input.size());
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) return std::nullopt;
  return Base64(box);
}

// Text that does not decode, or that is shorter than nonce plus tag (28 bytes), is rejected before
// the key is fetched, so such input never creates a key file. clear is the cipher length, which
// equals the length of the clear text.
std::optional<std::string> UnprotectText(std::string_view input) {
  std::vector<unsigned char> box;
  if (input.empty() || !Unbase64(input.data(), input.size(), &box) || box.size() < kNonceSize + kTagSize)
    return std::nullopt;
  unsigned char key[kKeySize];
  if (!UserKey(key)) return std::nullopt;
  size_t clear = box.size() - kNonceSize - kTagSize;
  std::vector<unsigned char> out(clear + 16);
  bool ok = Gcm(false, key, box.data(), box.data() + kNonceSize, clear, out.data(), box.data() + kNonceSize + clear);
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) return std::nullopt;
  // Only clear bytes are returned; the spare room in out is not part of the text.
  return std::string(reinterpret_cast<const char*>(out.data()), clear);
}

// The public key must be 64 hex digits (32 bytes). The signature file is read with a limit of 256
// bytes. If it is exactly 64 bytes it is taken as raw; otherwise trailing whitespace is trimmed
// and the rest must be hex for 64 bytes. The signed file is read with a limit of 2^31 bytes, and
// only a VerifyEd25519 answer of 1 counts as true.
bool VerifyFileSignature(const std::string& file, const std::string& sig_file, const std::string& public_key_hex) {
  std::vector<unsigned char> key, sig;
  if (!Hex(public_key_hex, &key) || key.size() != 32) return false;
  std::string text, data;
  if (!platform::ReadRegularFile(platform::ToSystemPath(sig_file).c_str(), text, 256)) return false;
  sig.assign(text.begin(), text.end());
  if (sig.size() != 64) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (!Hex(text, &sig) || sig.size() != 64) return false;
  }
  if (!platform::ReadRegularFile(platform::ToSystemPath(file).c_str(), data, size_t{1} << 31)) return false;
  return net::VerifyEd25519(data, std::string(sig.begin(), sig.end()), std::string(key.begin(), key.end())) == 1;
}

}  // namespace qm::natives

QM_EXPORT int32_t qm_protect_text(const char* input, int32_t len, char* output, int32_t lenOut) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    // A len of 0 is accepted and seals an empty text into a 40-character box.
    if (!input || len < 0) return -1;
    const std::optional<std::string> text = qm::natives::ProtectText(std::string_view(input, size_t(len)));
    if (!text) return -1;
    return qm::natives::Emit(text->data(), text->size(), output, lenOut);
  });
}

QM_EXPORT int32_t qm_unprotect_text(const char* input, int32_t len, char* output, int32_t lenOut) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    // len must be positive here, because an empty text can never be a sealed box.
    if (!input || len <= 0) return -1;
    const std::optional<std::string> text = qm::natives::UnprotectText(std::string_view(input, size_t(len)));
    if (!text) return -1;
    return qm::natives::Emit(text->data(), text->size(), output, lenOut);
  });
}

QM_EXPORT bool qm_verify_file_signature(const char* file, const char* sigFile, const char* publicKeyHex) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!file || !sigFile || !publicKeyHex) return false;
    return qm::natives::VerifyFileSignature(file, sigFile, publicKeyHex);
  });
}
