// Children's ends as they come, not at the next look: the exit notices a
// watch is given (ChildProcess::exit_notice) are waited on by one thread of
// its own, which runs each notice's callback there, once, when its child has
// ended. Reaping stays with the child's owner, so the watch never races it
// for the exit status; a callback must not block.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/unique_fd.hpp"

namespace brevanto::platform {

class ExitWatch {
 public:
  // The error is the system's text.
  static std::expected<std::unique_ptr<ExitWatch>, std::string> start();
  // Ends the thread: no callback runs once this returns.
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // `on_exit` runs on the watch's thread as soon as `notice` becomes
  // readable (at once for a child that has ended already).
  // Refused once the thread has ended.
  std::expected<void, std::string> watch(UniqueFd notice, std::function<void()> on_exit);

  // Whether the thread has ended (on an error of the system, or end()): the
  // ends it followed are no longer told.
  bool ended() const;
  // Ends the thread as such an error does, and waits for it.
  void end();

  struct Impl;

 private:
  explicit ExitWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto::platform
