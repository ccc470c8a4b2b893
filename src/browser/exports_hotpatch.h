// The address of the page's hot patch. One declaration per line (the
// scripts' cdefs are generated from them).
//
// qm_get_js_hotpatch: -1 while the hot-patch thread is not done, or when str
// is none, len is 0 or the text does not fit; else copies the address (or
// "no patch") with its NUL into str and returns 0.
#pragma once

#include <cstdint>

#include "platform/export.h"

// Copies the hot-patch address with its NUL into str; 0 when copied, -1 when not ready, null, len <= 0 or too small.
QM_EXPORT int32_t qm_get_js_hotpatch(char* str, int32_t len);
