// The exports declared in exports_update.h: each one call of the export barrier
// around the subsystem's own functions.

#include "net/exports_update.h"
#include "net/update_check.h"
#include "runtime/export_guard.h"
#include "runtime/text.h"

bool qm_sha256sum(const char* file, char* hex, int32_t len) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    // A digest is 64 hex digits plus the NUL, so a buffer under 65 bytes is refused before the
    // file is read.
    if (!file || !hex || len < 65) return false;
    const std::optional<std::string> digest = qm::net::FileSha256Hex(file);
    return digest && qm::runtime::CopyWhole(hex, len, *digest);
  });
}

int32_t qm_verify_update_signature(const char* file, const char* signature_file, const char* public_key) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    // The key is decoded before either file is read, so a bad key fails at once; a null key is
    // passed on as an empty text.
    auto key = qm::net::DecodeEd25519PublicKey(public_key ? public_key : "");
    if (!key) return -1;
    std::string message, signature;
    if (!qm::net::ReadWholeForCheck(file, qm::net::kSignedFileLimit, message)) return -1;
    // The signature file is read with a limit of 4096 bytes, and VerifyEd25519's answer is
    // returned as it stands.
    if (!qm::net::ReadWholeForCheck(signature_file, 4096, signature)) return -1;
    return qm::net::VerifyEd25519(message, signature, *key);
  });
}

bool qm_make_executable(const char* file) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!file) return false;
    return qm::net::MakeExecutable(file);
  });
}
