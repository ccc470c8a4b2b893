// Exports of the patching subsystem: the patch-package applier, the bsdiff 4
// applier and the compression and zip-entry functions.
#pragma once

#include "platform/export.h"

QM_EXPORT int32_t qm_bspatch(const char* oldfile, const char* newfile, const char* patch);
QM_EXPORT bool qm_apply_patch(const char* target_dir, const char* patch, void (*pcb)(double, double, void*), bool (*pscb)(int32_t, const char*, void*), void* context);
