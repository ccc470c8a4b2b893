// Patch-package applier: applies a package of add, delete, update and
// checksum records to a game folder.
#pragma once

#include <cstdint>

#include "patching/vcdiff.h"

namespace qm::patching {

enum PatchRecordType : int32_t {
  kPatchRecordAdd = 0,
  kPatchRecordDelete = 1,
  kPatchRecordUpdate = 2,
  kPatchRecordChecksum = 3,
};

enum PatchResultCode : int32_t {
  kPatchOpenFailed = 0,
  kPatchBeforeDigest = 1,
  kPatchAfterDigest = 2,
  kPatchMkdirFailed = 4,
  kPatchDeleteFailed = 5,
  kPatchMoveFailed = 6,
  kPatchDecodeFailed = 7,
  kPatchUnknownRecord = 8,
  kPatchProgress = 9,
  kPatchDone = 10,
};

using patch_call_back = void (*)(double percent, double next_percent, void* context);
using patch_result_call_back = bool (*)(int32_t code, const char* msg, void* context);

struct PatchOptions {
  // Cap on the bytes one delta may produce.
  uint64_t max_output = kVcdDefaultMaxOutput;
  // Called at fixed points ("record": before a record is applied; "replace":
  // the checked new content is on disk, just before it replaces the file).
  void (*stage_hook)(const char* stage, void* hook_context) = nullptr;
  void* hook_context = nullptr;
};

// Applies the package file `patch` to the folder `target_dir` (both GBK
// texts). Entry names stay inside the target folder: absolute names, drive
// names, "." and ".." components and links on the way are refused. Returns
// true after the "done" report, false after a failure.
bool ApplyPatchPackage(const char* target_dir, const char* patch, patch_call_back pcb, patch_result_call_back pscb,
                       void* context, const PatchOptions& options = {});

}  // namespace qm::patching
