// Runs a program to its end and hands back what it printed: for short
// questions to a tool, such as a core's version. No shell is involved.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brevanto::platform {

struct CommandOutput {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal number when signaled
  std::string out;
  std::string err;

  bool success() const { return !signaled && code == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)".
  std::string status_text() const;
};

// Runs `exe` with `args`, stdin from /dev/null, and collects both output
// streams (each kept to its first 1 MiB). A run that outlasts `limit` is
// killed with its process group and answers as killed by SIGKILL. The error
// is "<exe>: <system text>" when it cannot be started.
std::expected<CommandOutput, std::string> run_and_capture(const std::filesystem::path& exe,
                                                          const std::vector<std::string>& args,
                                                          std::chrono::milliseconds limit);

}  // namespace brevanto::platform
