// The core-helper mode: started (elevated, through pkexec) as
//   brevanto --brevanto-core-helper <core executable> <config file> <log dir>
// the process runs one proxy core for the desktop copy and opens no UI. The
// conversation with the program is that of platform/core_host.hpp.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brevanto::shell {

// Decided before anything else: nothing when the launch is no helper launch
// (having done nothing); otherwise the helper's exit status — 2 when fewer
// than three arguments follow the switch.
std::optional<int> run_core_helper(std::span<const std::string> args);

// The helper's work once its arguments are known: check them, start the core
// in its own process group, stream its output back, wait, answer its exit
// status (or 1 waiting failed, 3 log folder refused or not created, 4 core
// refused or not started, 5 core not tied to the helper).
int run_core_helper_body(const std::string& core_executable, const std::string& config_file,
                         const std::string& log_dir);

// The data directory `program` uses when user `uid` runs it: the portable
// folder beside it when marked so, else the folder under the user's home
// (from the password database, not this process's environment).
std::expected<std::filesystem::path, std::string> user_data_dir(uid_t uid, const std::filesystem::path& program);

struct HelperPaths {
  std::filesystem::path exe, config, log_dir;  // with every link resolved
};

struct HelperRefusal {
  int status = 4;
  std::string reason;
};

// The checks that keep an elevated helper from being turned against the
// system: the executable's real path must end in sing-box, xray or mihomo
// and lie in `data_dir`'s `bin` folder or in `resource_dir` (the installed
// program's resources), and the configuration and the log folder must lie
// in `data_dir` (the invoking user's data directory). Every link is resolved
// first. The log folder is created when `create_log_dir`.
std::expected<HelperPaths, HelperRefusal> check_helper_paths(const std::filesystem::path& exe,
                                                             const std::filesystem::path& config,
                                                             const std::filesystem::path& log_dir,
                                                             const std::filesystem::path& data_dir,
                                                             const std::optional<std::filesystem::path>& resource_dir,
                                                             bool create_log_dir);

// The core's arguments (after argv[0]) for a run of `config`, by the
// executable's name.
std::vector<std::string> helper_core_arguments(const std::filesystem::path& exe, const std::filesystem::path& config);

}  // namespace brevanto::shell
