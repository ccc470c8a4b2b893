// The scripts' file exports (runtime/exports_runtime.h); the folder exports
// are in runtime/folders.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path.h"
#include "platform/readonly.h"
#include "runtime/export_guard.h"
#include "runtime/files.h"
#include "runtime/log.h"

namespace qm::runtime {

// stat follows links, so a link to a file counts and a dangling link does not.
bool FileExists(const std::string& file) {
  struct stat st;
  return ::stat(platform::ToSystemPath(file).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int RemoveFile(const std::string& file) {
  // A folder is not a file here, so a folder path returns 0 without removing anything.
  if (!FileExists(file)) return 0;
  std::string sys = platform::ToSystemPath(file);
  platform::SetReadOnlySystemPath(sys.c_str(), false);
  if (::unlink(sys.c_str()) == 0) return 0;
  int code = -errno;
  LogPrintf("failed to remove %s: %d", file.c_str(), code);
  return code;
}

}  // namespace qm::runtime
