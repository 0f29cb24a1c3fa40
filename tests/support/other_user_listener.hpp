// A listener on 127.0.0.1 opened by another local user, as a second user's
// copy of the program holds its ports: a child that takes a throwaway uid
// (the tests run as root) and shows the program's name.
#pragma once
#include <sys/types.h>

#include <cstdint>

namespace brevanto::testing {

class OtherUsersListener {
 public:
  OtherUsersListener(std::uint16_t port, uid_t uid);
  ~OtherUsersListener();
  OtherUsersListener(const OtherUsersListener&) = delete;
  OtherUsersListener& operator=(const OtherUsersListener&) = delete;
  // False when the child could not take the uid or the port.
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool listening_ = false;
};

}  // namespace brevanto::testing
