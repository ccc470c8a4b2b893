// The read-only attribute of a file: on this system the owner's write
// permission bit. It binds every process, the superuser included: the
// launcher's own writers refuse to write a file that carries it, as the
// attribute does elsewhere, and clear it first where they mean to write.
#pragma once

#include <string_view>

namespace qm::platform {

// Whether the file or folder at the GBK path carries the attribute. A path
// that does not exist carries none.
bool IsReadOnlyPath(std::string_view gbk_path);
// Sets or clears the attribute; false when the path does not exist or the
// mode cannot be changed. Setting it removes every write bit.
bool SetReadOnlyPath(std::string_view gbk_path, bool read_only);

// Same on system (UTF-8) paths.
bool IsReadOnlySystemPath(const char* utf8_path);
bool SetReadOnlySystemPath(const char* utf8_path, bool read_only);

}  // namespace qm::platform
