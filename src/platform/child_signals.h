// The signal state a child process starts with. Our process blocks and
// ignores signals of its own (SIGPIPE is ignored, worker threads block
// some), and a program started through posix_spawn inherits the calling
// thread's mask and every ignored disposition: a shell or a game that never
// sees SIGINT, SIGTERM or SIGPIPE behaves unlike one started by a user. The
// children are started with posix_spawn only, so the reset is a set of spawn
// attributes, applied by the C library between its fork and the exec.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace qm::platform {

// Fills `attr` so that the child starts with no signal blocked and with the
// signals of `to_default` at their default dispositions (every signal when it
// is null). `more_flags` are further POSIX_SPAWN_* flags the caller needs
// (such as POSIX_SPAWN_SETSID): the flags are set as a whole, so they go
// here, not through another posix_spawnattr_setflags. Answers 0 or the first
// error of the attribute calls.
int SetChildSignals(posix_spawnattr_t* attr, short more_flags = 0, const sigset_t* to_default = nullptr);

}  // namespace qm::platform
