// What every child started through posix_spawn gets, whoever starts it: no
// signal blocked and every signal at its default action, and a process
// group (or session) of its own. The program blocks its quit signals for
// its watcher thread and ignores SIGPIPE; a child that inherited either
// could not be stopped by those signals, or would not die of a closed pipe.
#pragma once
#include <spawn.h>

namespace brevanto::platform {

class ChildSpawnAttributes {
 public:
  enum class Grouping {
    OwnGroup,    // a group of its own, so it is ended with everything it starts
    OwnSession,  // a session of its own, cut loose from the program
  };
  explicit ChildSpawnAttributes(Grouping grouping);
  ~ChildSpawnAttributes();
  ChildSpawnAttributes(const ChildSpawnAttributes&) = delete;
  ChildSpawnAttributes& operator=(const ChildSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace brevanto::platform
