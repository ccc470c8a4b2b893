// The exports declared in exports_patching.h: each one call of the export barrier
// around the subsystem's own functions.
#include <zlib.h>

#include "patching/bspatch.h"
#include "patching/compression.h"
#include "patching/exports_patching.h"
#include "patching/patch_package.h"
#include "runtime/export_guard.h"
#include "runtime/hooks.h"

// Failures inside the applier come back as the code of a BsPatchException (1 unless set otherwise)
// through BsPatchFiles, which catches only that exception type.
QM_EXPORT int32_t qm_bspatch(const char* oldfile, const char* newfile, const char* patch) {
  return qm::runtime::ExportBarrier<int32_t>(-1024, [&]() -> int32_t {
    // A path that is none names no file: the routine's own failure.
    if (!oldfile || !newfile || !patch) return 1;
    return qm::patching::BsPatchFiles(oldfile, newfile, patch);
  });
}

// Level -1 goes through ZlibLevel to Z_DEFAULT_COMPRESSION, which Compress then turns into level
// 6.
QM_EXPORT int32_t qm_compress(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen) {
  return qm::runtime::ExportBarrier<int32_t>(Z_MEM_ERROR, [&]() -> int32_t {
    // For example, a null destLen, or srcLen 5 with a null src, is logged and gets Z_STREAM_ERROR
    // before anything is written.
    if (!qm::patching::BuffersValid(dest, destLen, src, srcLen)) {
      qm::runtime::LogInvalidParameter("qm_compress");
      return Z_STREAM_ERROR;
    }
    return qm::patching::Compress(dest, destLen, src, srcLen, -1);
  });
}

// ZlibLevel maps every negative level to the default (6) and clamps levels above 9 to 9, so
// miniz's 10 becomes zlib's 9.
QM_EXPORT int32_t qm_compress2(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen, int32_t level) {
  return qm::runtime::ExportBarrier<int32_t>(Z_MEM_ERROR, [&]() -> int32_t {
    if (!qm::patching::BuffersValid(dest, destLen, src, srcLen)) {
      qm::runtime::LogInvalidParameter("qm_compress2");
      return Z_STREAM_ERROR;
    }
    return qm::patching::Compress(dest, destLen, src, srcLen, level);
  });
}

// On entry *destLen is the room in dest and on success the bytes written; too little room gives
// Z_BUF_ERROR, and a stream libdeflate rejects gives Z_DATA_ERROR.
QM_EXPORT int32_t qm_uncompress(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen) {
  return qm::runtime::ExportBarrier<int32_t>(Z_MEM_ERROR, [&]() -> int32_t {
    if (!qm::patching::BuffersValid(dest, destLen, src, srcLen)) {
      qm::runtime::LogInvalidParameter("qm_uncompress");
      return Z_STREAM_ERROR;
    }
    return qm::patching::Uncompress(dest, destLen, src, srcLen);
  });
}

// The level is the low 4 bits of levelAndFlag; a value negative as an int32 becomes 6, and the
// compressed-data flag is refused.
QM_EXPORT int32_t qm_zip_add_mem_to_archive_file_in_place(const char* zipFilename, const char* archiveName,
                                                          const void* buf, uint64_t bufSize, const void* comment,
                                                          uint16_t commentSize, uint32_t levelAndFlag) {
  return qm::runtime::ExportBarrier<int32_t>(
      0,
      [&]() -> int32_t {
        return qm::patching::AddToArchive(zipFilename, archiveName, buf, bufSize, comment, commentSize, levelAndFlag)
                   ? 1
                   : 0;
      },
      [&] {
        const char* title = "qm_zip_add_mem_to_archive_file_in_place";
        const char* detail = "qm_zip_add_mem_to_archive_file_in_place crashed";
        qm::runtime::ReportScriptError(title, detail);
      });
}

// On success the block is malloc'ed one byte past the entry's size; on failure a non-null size
// reads 0.
QM_EXPORT void* qm_zip_extract_archive_file_to_heap(const char* zipFilename, const char* archiveName, uint64_t* size,
                                                    uint32_t flags) {
  return qm::runtime::ExportBarrier<void*>(
      nullptr, [&]() -> void* { return qm::patching::ExtractToHeap(zipFilename, archiveName, size, flags); });
}

// Frees with free(), matching ExtractToHeap's malloc.
QM_EXPORT void qm_zip_free(void* block) {
  qm::runtime::ExportBarrier([&] { free(block); });
}

QM_EXPORT bool qm_apply_patch(const char* target_dir, const char* patch, void (*pcb)(double, double, void*),
                              bool (*pscb)(int32_t, const char*, void*), void* context) {
  return qm::runtime::ExportBarrier<bool>(
      false, [&]() -> bool { return qm::patching::ApplyPatchPackage(target_dir, patch, pcb, pscb, context); });
}
