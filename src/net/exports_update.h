// Checks of downloaded update files: SHA-256 digests and detached Ed25519
// signatures. One declaration per line (the scripts' cdefs are generated
// from them). Paths are GBK texts in the launcher's shape.
#pragma once

#include <cstdint>

#include "platform/export.h"

// Writes file's SHA-256 as 64 hex digits with a NUL into hex; true, false when unreadable, null or len < 65.
QM_EXPORT bool qm_sha256sum(const char* file, char* hex, int32_t len);
// Marks the downloaded file as a program (permission bits); true when done, false when not or file is null.
QM_EXPORT bool qm_make_executable(const char* file);
// Checks signature_file against file and public_key; 1 when it holds, 0 when not, -1 unreadable or bad key.
QM_EXPORT int32_t qm_verify_update_signature(const char* file, const char* signature_file, const char* public_key);
