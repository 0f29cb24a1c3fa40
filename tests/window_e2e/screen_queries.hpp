// The questions for screen coordinates that reach the window over the
// accessibility bus, watched with dbus-monitor (Debian package dbus-bin).
// WebKitGTK's web process answers each with a wait on the window's main
// thread, with no time limit: while that thread waits on a screen reader, the
// page waits with it.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace brevanto::testing {

struct ScreenQuery {
  std::string member;  // GetExtents, GetPosition
  std::string destination;
  std::string path;
  // Of the accessible asked, as AT-SPI names them when it is named; "gone"
  // when it is no longer there.
  std::string role;
  std::string name;
};

class ScreenQueries {
 public:
  // Watches the accessibility bus behind `session_bus`; nothing when
  // dbus-monitor cannot be started or the bus cannot be found.
  static std::unique_ptr<ScreenQueries> start(const std::string& session_bus);
  ~ScreenQueries();
  ScreenQueries(const ScreenQueries&) = delete;
  ScreenQueries& operator=(const ScreenQueries&) = delete;

  // The questions for screen coordinates seen since the last call, each
  // with the role and name its accessible has now: call it while the
  // accessibles asked may still be there.
  std::vector<ScreenQuery> take();

 private:
  explicit ScreenQueries(std::string bus) : bus_(std::move(bus)) {}

  TempDir dir_;
  std::filesystem::path log_ = dir_ / "monitor.txt";  // what dbus-monitor writes
  std::string bus_;                                   // the accessibility bus's address
  pid_t monitor_ = -1;
  std::size_t read_ = 0;  // bytes of the log read so far
};

// One line a query: role "name" (member at path).
std::string describe(const std::vector<ScreenQuery>& queries);

}  // namespace brevanto::testing
