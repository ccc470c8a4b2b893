// Exports of the patching subsystem: the patch-package applier, the bsdiff 4
// applier and the compression and zip-entry functions.
#pragma once

#include "platform/export.h"

QM_EXPORT int32_t qm_bspatch(const char* oldfile, const char* newfile, const char* patch);
