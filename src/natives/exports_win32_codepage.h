// The system-named functions the script modules declare through the FFI:
// code-page conversion (GBK and UTF-8 to UTF-16). Narrow texts are GBK in the launcher's shape; records keep the
// system's layout. One declaration per line (the scripts' cdefs are
// generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

// Converts text from code_page to UTF-16 in wide; the units written (needed when wide_len is 0), or 0.
QM_EXPORT int32_t MultiByteToWideChar(uint32_t code_page, uint32_t flags, const char* text, int32_t text_len,
                                      char16_t* wide, int32_t wide_len);
