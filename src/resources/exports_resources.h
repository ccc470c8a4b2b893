// Exports of the resource store.
#pragma once

#include <stdint.h>

#include "platform/export.h"

// len 0: the size of UI file file; else copies up to len bytes into buff, the count; 0 when unreadable or null.
QM_EXPORT int32_t qm_get_resource(const char* file, char* buff, int32_t len);
// Makes the UI archive file the active one (the previous stays on failure); true when loaded, false when not or null.
QM_EXPORT bool qm_load_resource_file(const char* file);
