// The scripts' file exports (runtime/exports_runtime.h); the folder exports
// are in runtime/folders.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path.h"
#include "platform/readonly.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "runtime/log.h"

bool qm_file_exists(const char* file) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!file) {
      qm::runtime::LogInvalidParameter("qm_file_exists");
      return false;
    }
    struct stat st;
    return ::stat(qm::platform::ToSystemPath(file).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  });
}

int32_t qm_rmfile(const char* file) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (!file) {
      qm::runtime::LogInvalidParameter("qm_rmfile");
      return -1;
    }
    if (!qm_file_exists(file)) return 0;
    std::string sys = qm::platform::ToSystemPath(file);
    qm::platform::SetReadOnlySystemPath(sys.c_str(), false);
    if (::unlink(sys.c_str()) == 0) return 0;
    int code = -errno;
    qm::runtime::LogPrintf("failed to remove %s: %d", file, code);
    return code;
  });
}
