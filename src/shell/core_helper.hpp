// The core-helper mode: started (elevated, through pkexec) as
//   brevanto --brevanto-core-helper <core executable> <config file> <log dir>
// the process runs one proxy core for the desktop copy and opens no UI. The
// conversation with the program is that of platform/core_host.hpp: its first
// line names the program's data folder.
//
// As root, the helper trusts only what the system gave it: the account it
// acts for is PKEXEC_UID (without it, the data folder's owner), every path
// is checked to lie in the data folder before it is looked up, and looked
// up with that account's rights, and the core runs as that account with the
// network capabilities alone and a fixed environment. Once the core runs,
// the helper becomes that account too.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/core_kind.hpp"

namespace brevanto::shell {

// Decided before anything else, from the arguments after the program's path:
// nothing when the launch is no helper launch (having done nothing);
// otherwise the helper's exit status — 2 unless the switch comes first and
// exactly three arguments follow it.
std::optional<int> run_core_helper(std::span<const std::string> args);

// The helper's work once its arguments are known: learn and check the data
// folder, check the paths, start the core in its own process group, stream
// its output back, wait, answer its exit status (or 1 waiting failed, 3 log
// folder refused or not created, 4 core refused or not started, 5 core not
// tied to the helper, or the helper's rights not given up).
int run_core_helper_body(const std::string& core_executable, const std::string& config_file,
                         const std::string& log_dir);

// The data folder the program names in its first line on `fd`, read within
// `limit`; the error says what was missing.
std::expected<std::filesystem::path, std::string> read_data_dir_line(int fd, std::chrono::milliseconds limit);

// The account a root helper acts for: PKEXEC_UID when pkexec set it
// (`pkexec_uid`), else the owner of the folder `data_dir`; the helper then
// accepts the data folder only where it is private to that account
// (platform::not_private_to).
std::expected<uid_t, std::string> acting_uid(const char* pkexec_uid, const std::filesystem::path& data_dir);

struct HelperPaths {
  std::filesystem::path exe, config, log_dir;  // with every link resolved
};

struct HelperRefusal {
  int status = 4;
  std::string reason;
};

// The checks that keep an elevated helper from being turned against the
// system. Each path must be absolute and lie, as written, in `data_dir`
// (the executable: in its `bin` folder or in `resource_dir`, the installed
// program's resources) before anything is looked up; then every link is
// resolved and the real paths are checked the same way, and the real
// executable's file name must be sing-box, xray or mihomo. The log folder is
// created when `create_log_dir`.
std::expected<HelperPaths, HelperRefusal> check_helper_paths(const std::filesystem::path& exe,
                                                             const std::filesystem::path& config,
                                                             const std::filesystem::path& log_dir,
                                                             const std::filesystem::path& data_dir,
                                                             const std::optional<std::filesystem::path>& resource_dir,
                                                             bool create_log_dir);

// The core's arguments (after argv[0]) for a run of `config`, by the
// executable's name; `config_argument`, when given, stands where the
// configuration's path would (the core then reads it through a descriptor).
std::vector<std::string> helper_core_arguments(const std::filesystem::path& exe, const std::filesystem::path& config,
                                               const std::string& config_argument = {});

}  // namespace brevanto::shell
