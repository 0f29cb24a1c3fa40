// The core-helper mode: started (elevated) as
//   brevanto --brevanto-core-helper <core executable> <config file> <log dir>
// the process runs one proxy core for the desktop copy and opens no UI.
#pragma once
#include <optional>
#include <span>
#include <string>

namespace brevanto::shell {

// Decided before anything else: nothing when the launch is no helper launch
// (having done nothing); otherwise the helper's exit status — 2 when fewer
// than three arguments follow the switch.
std::optional<int> run_core_helper(std::span<const std::string> args);

// The helper's work once its arguments are known: the proxy runtime provides
// it (create the log folder, start the core in its own process group, forward
// its output, wait, answer its exit status).
int run_core_helper_body(const std::string& core_executable, const std::string& config_file,
                         const std::string& log_dir);

}  // namespace brevanto::shell
