// The parts of the update file checks (exports in net/exports_update.h).
//
// qm_sha256sum: 64 lower-case hex digits and a terminator into hex (len must
// be at least 65); false when the file cannot be read or the buffer is small.
// qm_make_executable: adds the execute permission wherever the file can be
// read (a downloaded or unpacked program has none); false when the file is
// missing or its mode cannot be changed.
// qm_verify_file_signature: 1 when signature_file holds the 64-byte Ed25519
// signature of the whole file under public_key (the raw 32-byte key in
// base64), 0 when it does not, -1 when the check cannot be made (a file
// missing or unreadable, a file larger than 64 MiB, a key that is not 32
// bytes of base64).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm::net {

constexpr size_t kSignedFileLimit = 64u << 20;

// The raw key from its base64 text; nothing when it is not 32 bytes.
std::optional<std::string> DecodeEd25519PublicKey(const std::string& base64);
// The whole file (GBK path); false when missing, unreadable or over limit.
bool ReadWholeForCheck(const char* gbk_path, size_t limit, std::string& out);
// 1, 0 or -1 as the export.
int32_t VerifyEd25519(const std::string& message, const std::string& signature, const std::string& raw_key);

// The SHA-256 digest of a regular file (GBK path) in lower-case hex; none
// when it cannot be read.
std::optional<std::string> FileSha256Hex(const std::string& file);
// Gives a regular file (GBK path) execute permission wherever it has read
// permission.
bool MakeExecutable(const std::string& file);

}  // namespace qm::net
