/*
 * Forks a child that changes to the given uid, listens on the loopback port and then sleeps in a
 * read. Two pipes tie the sides together: one byte on `ready` reports the listener, and closing
 * `hold` ends the child.
 */
#include "support/other_user_listener.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brevanto::testing {

OtherUsersListener::OtherUsersListener(std::uint16_t port, uid_t uid) {
  int ready[2], hold[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(hold) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only calls that are safe after a fork of a threaded process.
    ::close(ready[0]);
    ::close(hold[1]);
    ::prctl(PR_SET_NAME, "brevanto");
    // The uid goes last: without root the groups could no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
    [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
    char c;
    [[maybe_unused]] auto r = ::read(hold[0], &c, 1);  // until the test's side closes
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  hold_ = hold[1];
  char c;
  // A child that fails exits without writing, and the read then gets end of file, not a byte.
  listening_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
}

OtherUsersListener::~OtherUsersListener() {
  // Closed before the wait, or the child would never exit.
  if (hold_ >= 0) ::close(hold_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

}  // namespace brevanto::testing
