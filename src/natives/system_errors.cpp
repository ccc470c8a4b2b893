/*
 * Maps errno values onto the system error codes declared alongside, grouping related errno values
 * under one code and returning the caller's fallback for any value not listed.
 */
#include "natives/system_errors.h"

#include <cerrno>

namespace qm::natives {

uint32_t WindowsErrorFromErrno(int err, bool folder_on_the_way, uint32_t unknown) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      // Only ENOENT depends on folder_on_the_way; ENOTDIR always means a folder on the path.
      return folder_on_the_way ? kErrorPathNotFound : kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kErrorAccessDenied;
    case ENOMEM:
    case EAGAIN:
      return kErrorNotEnoughMemory;
    case EXDEV:
      return kErrorNotSameDevice;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case E2BIG:
      return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EEXIST:
    case ENOTEMPTY:
      return kErrorAlreadyExists;
    case ENOEXEC:
      return kErrorBadExeFormat;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    default:
      return unknown;
  }
}

}  // namespace qm::natives
