// Named mutex of the launcher: an exclusive flock on "<name>.lock" in the
// user's runtime folder. The named object exists while some process holds the
// lock, and goes away with the last descriptor that holds it (closed, or the
// process ended), like a named kernel object whose last handle is closed.
#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

// The user's runtime folder for lock files and sockets, with a trailing '/':
// $XDG_RUNTIME_DIR/quillmarsh/, where XDG_RUNTIME_DIR must be a folder of this
// user with mode 0700; without XDG_RUNTIME_DIR (or with a relative value)
// "quillmarsh-runtime/" in the user's cache folder ($XDG_CACHE_HOME, else
// $HOME/.cache), which others must not be able to write. The folder itself is
// created with mode 0700 when missing, and when it exists it must be a real
// folder of this user with mode 0700.
struct RuntimeFolderCheck {
  std::string folder;     // empty when it cannot be used
  std::string problem;    // why not (a path and the reason), for the log
  bool fallback = false;  // no XDG_RUNTIME_DIR: the folder in the cache
};
RuntimeFolderCheck CheckUserRuntimeFolder();
// CheckUserRuntimeFolder().folder.
std::string UserRuntimeFolder();

enum class NamedMutexResult { kCreated, kExists, kFailed };

// Creates the named object unless another holder has it. kCreated fills
// *handle with the descriptor that keeps it (close-on-exec, so child processes
// never keep it alive); kExists and kFailed leave *handle at -1. Names are
// reduced to letters, digits, '-', '_' and '.'.
NamedMutexResult CreateNamedMutex(std::string_view name, int* handle);

// Whether some process holds the named object now.
bool NamedMutexExists(std::string_view name);

// Closes a handle from CreateNamedMutex; -1 is ignored.
void CloseNamedMutex(int handle);

}  // namespace qm::platform
