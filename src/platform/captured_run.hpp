// Runs a helper program to its end and hands back what it printed: started
// directly (no shell), with no standard input, in its own process group, and
// killed with that group when it overruns its time.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brevanto::platform {

struct CapturedRun {
  int exit_code = -1;      // -1 when a signal ended it
  bool timed_out = false;  // killed after the timeout
  std::string out;         // standard output, as printed
  std::string err;         // standard error, as printed
};

// Fails only when the program cannot be started or waited for, with the
// system's text. Each stream is kept up to `max_output` bytes; the rest is
// read and dropped so the child never blocks on a full pipe.
std::expected<CapturedRun, std::string> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t max_output = 1 << 20);

}  // namespace brevanto::platform
