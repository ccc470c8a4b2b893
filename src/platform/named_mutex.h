// Named mutex of the launcher: an exclusive flock on "<name>.lock" in the
// user's runtime folder. The named object exists while some process holds the
// lock, and goes away with the last descriptor that holds it (closed, or the
// process ended), like a named kernel object whose last handle is closed.
#pragma once

#include <string>
#include <string_view>

// The user's runtime folder for lock files and sockets, with a trailing '/':
// $XDG_RUNTIME_DIR/quillmarsh/ or, without XDG_RUNTIME_DIR,
// /tmp/quillmarsh-<uid>/. Created with mode 0700 when missing; empty when it
// cannot be created or is not a private folder of this user.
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
