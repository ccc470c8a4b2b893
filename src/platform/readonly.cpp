/*
 * Treats the owner write bit as the read-only attribute, on UTF-8 paths directly and on GBK paths
 * through ToSystemPath.
 */
#include "platform/readonly.h"

#include <sys/stat.h>

#include <string>

#include "platform/path.h"

namespace qm::platform {

bool IsReadOnlySystemPath(const char* utf8_path) {
  struct stat st;
  if (::stat(utf8_path, &st) != 0) return false;
  return (st.st_mode & S_IWUSR) == 0;
}

bool SetReadOnlySystemPath(const char* utf8_path, bool read_only) {
  struct stat st;
  if (::stat(utf8_path, &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  // For example mode 0664 becomes 0444 when set, and 0444 becomes 0644 when cleared, since
  // clearing adds only the owner bit.
  mode = read_only ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  if (mode == (st.st_mode & 07777)) return true;
  return ::chmod(utf8_path, mode) == 0;
}

bool IsReadOnlyPath(std::string_view gbk_path) { return IsReadOnlySystemPath(ToSystemPath(gbk_path).c_str()); }

bool SetReadOnlyPath(std::string_view gbk_path, bool read_only) {
  return SetReadOnlySystemPath(ToSystemPath(gbk_path).c_str(), read_only);
}

}  // namespace qm::platform
