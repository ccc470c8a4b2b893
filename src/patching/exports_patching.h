// Exports of the patching subsystem: the patch-package applier, the bsdiff 4
// applier and the compression and zip-entry functions.
#pragma once

#include "platform/export.h"

QM_EXPORT int32_t qm_bspatch(const char* oldfile, const char* newfile, const char* patch);
QM_EXPORT bool qm_apply_patch(const char* target_dir, const char* patch, void (*pcb)(double, double, void*),
                              bool (*pscb)(int32_t, const char*, void*), void* context);
QM_EXPORT int32_t qm_compress(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen);
QM_EXPORT int32_t qm_compress2(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen, int32_t level);
QM_EXPORT int32_t qm_uncompress(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen);
QM_EXPORT int32_t qm_zip_add_mem_to_archive_file_in_place(const char* zipFilename, const char* archiveName,
                                                          const void* buf, uint64_t bufSize, const void* comment,
                                                          uint16_t commentSize, uint32_t levelAndFlag);
QM_EXPORT void* qm_zip_extract_archive_file_to_heap(const char* zipFilename, const char* archiveName, uint64_t* size,
                                                    uint32_t flags);
QM_EXPORT void qm_zip_free(void* block);
