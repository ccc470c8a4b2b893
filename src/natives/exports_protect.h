// Script natives that seal the pages' account data with a key only this user
// can read, and check detached signatures of downloaded files.
#pragma once

#include "platform/export.h"

// Seals `len` bytes of `input` (AES-256-GCM, a fresh nonce each time) and
// writes the sealed text (base64, NUL-terminated) to `output`. Returns its
// length, or -1 when the key cannot be had or `lenOut` is too small.
// Seals len bytes of input with this user's key as base64 text in output; its length, -1 no key, too small, null.
QM_EXPORT int32_t qm_protect_text(const char* input, int32_t len, char* output, int32_t lenOut);
// Opens a text of qm_protect_text. Returns the length of the clear text, or
// -1 when the text was not sealed with this user's key or was changed.
// Opens a text of qm_protect_text into output; the clear length, -1 when not this user's, changed, too long, null.
QM_EXPORT int32_t qm_unprotect_text(const char* input, int32_t len, char* output, int32_t lenOut);
// Whether the detached Ed25519 signature in `sigFile` (64 bytes, raw or hex)
// is one of `file` by the key `publicKeyHex` (64 hex digits). Paths are
// launcher paths.
// Whether sigFile holds a signature of file by the key publicKeyHex; false when not, unreadable or null.
QM_EXPORT bool qm_verify_file_signature(const char* file, const char* sigFile, const char* publicKeyHex);
