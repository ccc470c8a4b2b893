// The system error codes the scripts know, and the one translation of an
// errno value into them that every native uses (its last error, a failed
// start's code, a folder operation's result, an HRESULT).
#pragma once

#include <cstdint>

namespace qm::natives {

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorNoMoreFiles = 18;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorFilenameTooLong = 206;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorMaxSessions = 353;

// The system error of an errno value (0 for 0). `folder_on_the_way`: a
// missing entry was a folder of the path, not the entry itself (3, not 2).
// `unknown`: the answer for a value without a code of its own.
uint32_t WindowsErrorFromErrno(int err, bool folder_on_the_way = false, uint32_t unknown = kErrorGenFailure);

}  // namespace qm::natives
