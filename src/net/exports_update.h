// Checks of downloaded update files: SHA-256 digests and detached Ed25519
// signatures. One declaration per line (the scripts' cdefs are generated
// from them). Paths are GBK texts in the launcher's shape.
#pragma once

#include <cstdint>

#include "platform/export.h"

QM_EXPORT bool qm_sha256sum(const char* file, char* hex, int32_t len);
QM_EXPORT bool qm_make_executable(const char* file);
QM_EXPORT int32_t qm_verify_update_signature(const char* file, const char* signature_file, const char* public_key);
