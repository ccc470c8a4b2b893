// One translation of errno into the system error codes: a failed start, a
// folder operation and the last error of the system-named exports give the
// same code for the same cause.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "natives/folder_ops.h"
#include "natives/system_errors.h"

using namespace qm::natives;

namespace {

TEST(SystemErrors, EveryErrnoHasOneCodeWhateverAsksForIt) {
  struct Case {
    int err;
    uint32_t code;
  };
  const Case cases[] = {
      {0, 0},
      {ENOENT, kErrorFileNotFound},
      {ENOTDIR, kErrorPathNotFound},
      {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied},
      {EROFS, kErrorAccessDenied},
      {EISDIR, kErrorAccessDenied},
      {ENOMEM, kErrorNotEnoughMemory},
      {EAGAIN, kErrorNotEnoughMemory},
      {EXDEV, kErrorNotSameDevice},
      {EBUSY, kErrorSharingViolation},
      {ETXTBSY, kErrorSharingViolation},
      {E2BIG, kErrorInvalidParameter},
      {ENOSPC, kErrorDiskFull},
      {EDQUOT, kErrorDiskFull},
      {EEXIST, kErrorAlreadyExists},
      {ENOTEMPTY, kErrorAlreadyExists},
      {ENOEXEC, kErrorBadExeFormat},
      {ENAMETOOLONG, kErrorFilenameTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(WindowsErrorFromErrno(c.err), c.code);
    // A folder operation answers the same code.
    EXPECT_EQ(FolderOpErrorFromErrno(c.err), static_cast<int>(c.code));
  }
  // A missing folder on the way is "path not found"; ENOENT alone is "file".
  EXPECT_EQ(WindowsErrorFromErrno(ENOENT, true), kErrorPathNotFound);
  EXPECT_EQ(WindowsErrorFromErrno(ENOTDIR, true), kErrorPathNotFound);
  // Without a code of its own: the general failure, or the shell's
  // "unknown" for a folder operation.
  for (int err : {EIO, ELOOP, EFAULT}) {
    SCOPED_TRACE(err);
    EXPECT_EQ(WindowsErrorFromErrno(err), kErrorGenFailure);
    EXPECT_EQ(FolderOpErrorFromErrno(err), kOpUnknown);
  }
}

}  // namespace
