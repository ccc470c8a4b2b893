// Exports of the patching subsystem: the patch-package applier, the bsdiff 4
// applier and the compression and zip-entry functions.
#pragma once

#include "platform/export.h"

// Applies the bsdiff 4 patch to oldfile into newfile; 0 when done, 1 for a null path, else the failure's code.
QM_EXPORT int32_t qm_bspatch(const char* oldfile, const char* newfile, const char* patch);
// Applies the patch package to target_dir, reporting through pcb and pscb; true when done, false after a failure.
QM_EXPORT bool qm_apply_patch(const char* target_dir, const char* patch, void (*pcb)(double, double, void*),
                              bool (*pscb)(int32_t, const char*, void*), void* context);
// Compresses src (zlib format, default level) into dest, *destLen its size in and out; 0, else a zlib error.
QM_EXPORT int32_t qm_compress(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen);
// Compresses src (zlib format, level 0 to 10, -1 default) into dest, *destLen in and out; 0, else a zlib error.
QM_EXPORT int32_t qm_compress2(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen, int32_t level);
// Inflates the zlib stream src into dest, *destLen its size in and out; 0 when done, else a zlib error.
QM_EXPORT int32_t qm_uncompress(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen);
// Adds bufSize bytes of buf as the entry archiveName of the zip file (made when missing); 1 when added, else 0.
QM_EXPORT int32_t qm_zip_add_mem_to_archive_file_in_place(const char* zipFilename, const char* archiveName,
                                                          const void* buf, uint64_t bufSize, const void* comment,
                                                          uint16_t commentSize, uint32_t levelAndFlag);
// Entry archiveName of the zip in a block for qm_zip_free, *size its length; null when not found.
QM_EXPORT void* qm_zip_extract_archive_file_to_heap(const char* zipFilename, const char* archiveName, uint64_t* size,
                                                    uint32_t flags);
// Releases a block of qm_zip_extract_archive_file_to_heap (null does nothing); no answer.
QM_EXPORT void qm_zip_free(void* block);
