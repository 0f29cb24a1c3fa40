#include "shell/core_helper.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/capabilities.hpp"
#include "platform/core_host.hpp"
#include "platform/elevator.hpp"
#include "platform/process.hpp"
#include "runtime/core_commands.hpp"
#include "shell/resource_dir.hpp"
#include "storage/data_dir.hpp"

namespace brevanto::shell {
namespace {

namespace fs = std::filesystem;

// Started by pkexec for another user: root acting for someone else.
bool via_pkexec() { return ::geteuid() == 0 && std::getenv("PKEXEC_UID") != nullptr; }

bool inside(const fs::path& path, const fs::path& root) {
  const auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

// The user pkexec acts for.
std::expected<uid_t, std::string> invoking_uid() {
  const char* pkexec_uid = std::getenv("PKEXEC_UID");
  char* end = nullptr;
  errno = 0;
  const auto uid = std::strtoul(pkexec_uid, &end, 10);
  if (end == pkexec_uid || *end != '\0' || errno != 0 || uid > 0xFFFFFFFEul)
    return std::unexpected("unreadable PKEXEC_UID " + std::string(pkexec_uid));
  return static_cast<uid_t>(uid);
}

// The data directory of the user who asked for the helper. Under pkexec the
// environment is pkexec's, not the user's: the user is PKEXEC_UID, and their
// own overrides of the folder are not seen there.
std::expected<fs::path, std::string> invoking_data_dir() {
  if (!via_pkexec()) return storage::resolve_data_dir();
  auto uid = invoking_uid();
  if (!uid) return std::unexpected(uid.error());
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected("own executable: " + exe.error());
  return user_data_dir(*uid, *exe);
}

// Under pkexec the core runs as the user who asked, with the network rights
// TUN needs and nothing else of root: its executable and configuration lie
// in that user's folders, so any process of the user could have swapped them.
std::expected<void, std::string> run_as_invoking_user(platform::SpawnRequest& core) {
  if (!via_pkexec()) return {};
  auto uid = invoking_uid();
  if (!uid) return std::unexpected(uid.error());
  auto who = platform::account_run_as(*uid, platform::network_capabilities());
  if (!who) return std::unexpected(who.error());
  // pkexec's environment names root's home; the core's files are the user's.
  if (!who->home.empty()) core.extra_env.emplace_back("HOME", who->home);
  if (!who->name.empty()) {
    core.extra_env.emplace_back("USER", who->name);
    core.extra_env.emplace_back("LOGNAME", who->name);
  }
  core.run_as = std::move(*who);
  return {};
}

}  // namespace

std::expected<fs::path, std::string> user_data_dir(uid_t uid, const fs::path& program) {
  const passwd* user = ::getpwuid(uid);
  if (!user || !user->pw_dir) return std::unexpected("no home for uid " + std::to_string(uid));
  storage::DataDirInputs inputs;
  inputs.home = user->pw_dir;
  inputs.portable_dir = storage::portable_dir_for(program);
  return storage::choose_data_dir(inputs);
}

std::optional<int> run_core_helper(std::span<const std::string> args) {
  const auto it = std::find(args.begin(), args.end(), platform::k_core_helper_switch);
  if (it == args.end()) return std::nullopt;
  const auto rest = std::span(args).subspan(static_cast<std::size_t>(it - args.begin()) + 1);
  if (rest.size() < 3) {
    std::fprintf(stderr, "[brevanto] core helper: expected <core executable> <config file> <log dir>\n");
    return 2;
  }
  return run_core_helper_body(rest[0], rest[1], rest[2]);
}

std::expected<HelperPaths, HelperRefusal> check_helper_paths(const fs::path& exe, const fs::path& config,
                                                             const fs::path& log_dir, const fs::path& data_dir,
                                                             const std::optional<fs::path>& resource_dir,
                                                             bool create_log_dir) {
  std::error_code ec;
  HelperPaths out;
  out.exe = fs::canonical(exe, ec);
  if (ec) return std::unexpected(HelperRefusal{4, "core executable " + exe.string() + ": " + ec.message()});
  const auto name = out.exe.filename().string();
  if (name != "sing-box" && name != "xray" && name != "mihomo")
    return std::unexpected(HelperRefusal{4, "refused core executable " + out.exe.string()});

  const auto root = fs::weakly_canonical(data_dir, ec);
  if (ec || root.empty()) return std::unexpected(HelperRefusal{4, "no data directory"});
  // Only where the program keeps its cores: any other file of that name
  // would run as root.
  const auto within = [&](const fs::path& dir) {
    std::error_code dir_ec;
    const auto real = fs::canonical(dir, dir_ec);
    return !dir_ec && inside(out.exe, real);
  };
  if (!within(root / "bin") && !(resource_dir && within(*resource_dir)))
    return std::unexpected(HelperRefusal{4, "refused core executable " + out.exe.string() + ": not one of our cores"});
  if (!inside(fs::weakly_canonical(log_dir, ec), root))
    return std::unexpected(HelperRefusal{3, "refused log folder " + log_dir.string()});
  if (create_log_dir && !fs::is_directory(log_dir, ec)) {
    fs::create_directories(log_dir, ec);
    if (ec) return std::unexpected(HelperRefusal{3, "create log dir: " + ec.message()});
  }
  out.log_dir = fs::canonical(log_dir, ec);
  if (ec || !fs::is_directory(out.log_dir) || !inside(out.log_dir, root))
    return std::unexpected(HelperRefusal{3, "refused log folder " + log_dir.string()});

  out.config = fs::canonical(config, ec);
  if (ec) return std::unexpected(HelperRefusal{4, "config " + config.string() + ": " + ec.message()});
  if (!inside(out.config, root) || !fs::is_regular_file(out.config))
    return std::unexpected(HelperRefusal{4, "refused config " + config.string()});
  return out;
}

std::vector<std::string> helper_core_arguments(const fs::path& exe, const fs::path& config) {
  // The same command lines the program uses for a core it starts itself.
  return runtime::core_command_line(runtime::core_kind_from_exe_stem(exe), config);
}

int run_core_helper_body(const std::string& core_executable, const std::string& config_file,
                         const std::string& log_dir) {
  auto data_dir = invoking_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "[brevanto] core helper: %s\n", data_dir.error().c_str());
    return platform::k_helper_core_not_started;
  }
  // Acting for another user, nothing is created in their folders: the
  // program made the log folder before asking for elevation.
  auto paths = check_helper_paths(core_executable, config_file, log_dir, *data_dir, resolve_resource_dir(), !via_pkexec());
  if (!paths) {
    std::fprintf(stderr, "[brevanto] core helper: %s\n", paths.error().reason.c_str());
    return paths.error().status;
  }
  platform::SpawnRequest core;
  core.exe = paths->exe;
  core.args = helper_core_arguments(paths->exe, paths->config);
  core.cwd = paths->config.parent_path();
  core.extra_env = runtime::xray_environment(runtime::core_kind_from_exe_stem(paths->exe), paths->exe.parent_path());
  if (auto dropped = run_as_invoking_user(core); !dropped) {
    std::fprintf(stderr, "[brevanto] core helper: %s\n", dropped.error().c_str());
    return platform::k_helper_core_not_started;
  }
  auto launcher = platform::make_process_launcher();
  return platform::host_core(*launcher, core);
}

}  // namespace brevanto::shell
