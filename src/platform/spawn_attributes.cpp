/*
 * Builds the posix_spawn attributes for a child in its own group or session, and frees them on
 * destruction.
 */
#include "platform/spawn_attributes.hpp"

#include <signal.h>

namespace brevanto::platform {

ChildSpawnAttributes::ChildSpawnAttributes(Grouping grouping) {
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  // The setters only store values; posix_spawn applies each one only when its flag is set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (grouping == Grouping::OwnGroup) {
    posix_spawnattr_setpgroup(&attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr_, flags);
}

ChildSpawnAttributes::~ChildSpawnAttributes() { posix_spawnattr_destroy(&attr_); }

}  // namespace brevanto::platform
