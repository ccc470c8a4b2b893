/*
 * Sets posix_spawn attributes so the child starts with an empty signal mask and default
 * dispositions, merging the caller's extra flags.
 */
#include "platform/child_signals.h"

#include <initializer_list>

namespace qm::platform {

int SetChildSignals(posix_spawnattr_t* attr, short more_flags, const sigset_t* to_default) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  const short flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | more_flags);
  // The codes are checked in order and the first nonzero one is returned.
  for (int rc : {posix_spawnattr_setsigdefault(attr, to_default != nullptr ? to_default : &all),
                 posix_spawnattr_setsigmask(attr, &none), posix_spawnattr_setflags(attr, flags)}) {
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace qm::platform
