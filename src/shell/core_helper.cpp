#include "shell/core_helper.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/capabilities.hpp"
#include "platform/core_host.hpp"
#include "platform/elevator.hpp"
#include "platform/private_paths.hpp"
#include "platform/process.hpp"
#include "runtime/core_commands.hpp"
#include "shell/resource_dir.hpp"

namespace brevanto::shell {
namespace {

namespace fs = std::filesystem;

// The program writes its line at once; this bounds a helper started by hand.
constexpr std::chrono::seconds k_data_dir_wait{10};
constexpr std::size_t k_longest_data_line = 8192;

void say(const std::string& text) { std::fprintf(stderr, "[brevanto] core helper: %s\n", text.c_str()); }

bool inside(const fs::path& path, const fs::path& root) {
  const auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

// A path as the program wrote it, made plain; empty for a relative one.
fs::path as_written(const fs::path& path) { return path.is_absolute() ? path.lexically_normal() : fs::path(); }

std::expected<uid_t, std::string> parse_uid(const char* text) {
  // Digits alone: strtoul would also take a sign or leading blanks.
  const std::string_view digits(text);
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected("unreadable PKEXEC_UID \"" + std::string(text) + "\"");
  const auto uid = std::stoull(std::string(digits));
  if (uid > 0xFFFFFFFEull) return std::unexpected("unreadable PKEXEC_UID \"" + std::string(text) + "\"");
  return static_cast<uid_t>(uid);
}

struct Checked {
  HelperPaths paths;
  std::optional<platform::RunAs> run_as;  // set when root acts for an account
  // What the walk judged, for the start: the core runs from `exe` and reads
  // `config`, in `config_folder`, whatever is renamed meanwhile.
  platform::UniqueFd exe, config, config_folder;
};

// Opens `path` (already known to lie where it must) by a checked walk; the
// walk must end where the check said, at a file of the kind wanted.
std::expected<platform::CheckedPath, HelperRefusal> open_checked(const std::string& what, const fs::path& path,
                                                                 uid_t uid, bool folder, int status) {
  auto opened = platform::open_private(path, uid);
  if (!opened) return std::unexpected(HelperRefusal{status, "refused " + what + " " + path.string() + ": " + opened.error()});
  if (opened->path != path)
    return std::unexpected(HelperRefusal{status, "refused " + what + " " + path.string() + ": it changed while it was checked"});
  if (folder ? !opened->is_directory : !opened->is_regular)
    return std::unexpected(HelperRefusal{status, "refused " + what + " " + path.string()});
  return std::move(*opened);
}

// The checks of a root helper: the account, its data folder and the paths,
// every look-up made with the account's rights.
std::expected<Checked, HelperRefusal> check_as_root(const fs::path& exe, const fs::path& config,
                                                    const fs::path& log_dir, const fs::path& data_dir) {
  auto uid = acting_uid(std::getenv("PKEXEC_UID"), data_dir);
  if (!uid) return std::unexpected(HelperRefusal{4, uid.error()});
  auto who = platform::account_run_as(*uid, platform::network_capabilities());
  if (!who) return std::unexpected(HelperRefusal{4, who.error()});
  platform::FileLookupsAs as_account(*who);
  if (!as_account.active())
    return std::unexpected(HelperRefusal{4, "could not look files up as " + platform::account_text(*uid)});

  if (auto data = platform::open_private(data_dir, *uid); !data)
    return std::unexpected(HelperRefusal{4, "refused data folder " + data_dir.string() + ": " + data.error()});
  else if (!data->is_directory)
    return std::unexpected(HelperRefusal{4, "data folder " + data_dir.string() + " is not a folder"});
  // Nothing is created for the account: the program made the log folder.
  auto paths = check_helper_paths(exe, config, log_dir, data_dir, resolve_resource_dir(), false);
  if (!paths) return std::unexpected(paths.error());
  // The core and what it reads get network rights: no one but the account
  // (and root) may have put them there, and what was judged is what runs.
  auto core = open_checked("core executable", paths->exe, *uid, false, 4);
  if (!core) return std::unexpected(core.error());
  auto read = open_checked("config", paths->config, *uid, false, 4);
  if (!read) return std::unexpected(read.error());
  if (auto logs = open_checked("log folder", paths->log_dir, *uid, true, 3); !logs) return std::unexpected(logs.error());
  return Checked{std::move(*paths), std::move(*who), std::move(core->fd), std::move(read->fd),
                 std::move(read->folder)};
}

}  // namespace

std::optional<int> run_core_helper(std::span<const std::string> args) {
  const auto it = std::find(args.begin(), args.end(), platform::k_core_helper_switch);
  if (it == args.end()) return std::nullopt;
  // The program starts the helper with exactly this list; anything else
  // (another option before the switch, a fourth path) is not the program's.
  if (it != args.begin() || args.size() != 4) {
    say("expected exactly <core executable> <config file> <log dir> after the switch");
    return 2;
  }
  return run_core_helper_body(args[1], args[2], args[3]);
}

std::expected<fs::path, std::string> read_data_dir_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::unexpected(std::string("the program named no data folder in time"));
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char c;
    const auto n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("the program named no data folder"));
    if (c == '\n') break;
    line += c;
    if (line.size() > k_longest_data_line) return std::unexpected(std::string("the data folder line is too long"));
  }
  if (!line.starts_with(platform::k_data_dir_line)) return std::unexpected("unexpected first line: " + line);
  fs::path dir = line.substr(platform::k_data_dir_line.size());
  if (!dir.is_absolute()) return std::unexpected("the data folder " + dir.string() + " is not an absolute path");
  return dir.lexically_normal();
}

std::expected<uid_t, std::string> acting_uid(const char* pkexec_uid, const fs::path& data_dir) {
  if (pkexec_uid) return parse_uid(pkexec_uid);
  // Root itself asked (no pkexec): the core is run as whoever owns the
  // folder it comes from, never as root for another account's files.
  struct stat st{};
  if (::stat(data_dir.c_str(), &st) != 0)
    return std::unexpected("data folder " + data_dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("data folder " + data_dir.string() + " is not a folder");
  return st.st_uid;
}

std::expected<HelperPaths, HelperRefusal> check_helper_paths(const fs::path& exe, const fs::path& config,
                                                             const fs::path& log_dir, const fs::path& data_dir,
                                                             const std::optional<fs::path>& resource_dir,
                                                             bool create_log_dir) {
  // First the paths as written: nothing outside the data folder is looked
  // up, so that no refusal tells what exists there.
  const auto root = as_written(data_dir);
  if (root.empty()) return std::unexpected(HelperRefusal{4, "no data directory"});
  const auto in_core_folder = [&](const fs::path& path, const fs::path& data, const std::optional<fs::path>& shipped) {
    return !path.empty() && (inside(path, data / "bin") || (shipped && inside(path, *shipped)));
  };
  const std::optional<fs::path> shipped_written =
      resource_dir ? std::optional<fs::path>(as_written(*resource_dir)) : std::nullopt;
  if (!in_core_folder(as_written(exe), root, shipped_written))
    return std::unexpected(HelperRefusal{4, "refused core executable " + exe.string() + ": not one of our cores"});
  if (!inside(as_written(log_dir), root))
    return std::unexpected(HelperRefusal{3, "refused log folder " + log_dir.string()});
  if (!inside(as_written(config), root)) return std::unexpected(HelperRefusal{4, "refused config " + config.string()});

  // Then where the links lead.
  std::error_code ec;
  const auto real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(HelperRefusal{4, "data folder " + root.string() + ": " + ec.message()});
  HelperPaths out;
  out.exe = fs::canonical(exe, ec);
  if (ec) return std::unexpected(HelperRefusal{4, "core executable " + exe.string() + ": " + ec.message()});
  const auto name = out.exe.filename().string();
  if (name != "sing-box" && name != "xray" && name != "mihomo")
    return std::unexpected(HelperRefusal{4, "refused core executable " + out.exe.string()});
  std::optional<fs::path> shipped_real;
  if (resource_dir) {
    std::error_code shipped_ec;
    auto real = fs::canonical(*resource_dir, shipped_ec);
    if (!shipped_ec) shipped_real = std::move(real);
  }
  // Only where the program keeps its cores: any other file of that name
  // would get network rights.
  if (!in_core_folder(out.exe, real_root, shipped_real))
    return std::unexpected(HelperRefusal{4, "refused core executable " + out.exe.string() + ": not one of our cores"});
  if (create_log_dir && !fs::is_directory(log_dir, ec)) {
    fs::create_directories(log_dir, ec);
    if (ec) return std::unexpected(HelperRefusal{3, "create log dir: " + ec.message()});
  }
  out.log_dir = fs::canonical(log_dir, ec);
  if (ec || !fs::is_directory(out.log_dir) || !inside(out.log_dir, real_root))
    return std::unexpected(HelperRefusal{3, "refused log folder " + log_dir.string()});
  out.config = fs::canonical(config, ec);
  if (ec) return std::unexpected(HelperRefusal{4, "config " + config.string() + ": " + ec.message()});
  if (!inside(out.config, real_root) || !fs::is_regular_file(out.config))
    return std::unexpected(HelperRefusal{4, "refused config " + config.string()});
  return out;
}

std::vector<std::string> helper_core_arguments(const fs::path& exe, const fs::path& config,
                                               const std::string& config_argument) {
  // The same command lines the program uses for a core it starts itself.
  auto args = runtime::core_command_line(runtime::core_kind_from_exe_stem(exe), config);
  if (!config_argument.empty())
    for (auto& arg : args)
      if (arg == config.string()) arg = config_argument;
  return args;
}

int run_core_helper_body(const std::string& core_executable, const std::string& config_file,
                         const std::string& log_dir) {
  auto data_dir = read_data_dir_line(0, k_data_dir_wait);
  if (!data_dir) {
    say(data_dir.error());
    return platform::k_helper_core_not_started;
  }
  const bool root = ::geteuid() == 0;
  Checked checked;
  if (root) {
    auto as_root = check_as_root(core_executable, config_file, log_dir, *data_dir);
    if (!as_root) {
      say(as_root.error().reason);
      return as_root.error().status;
    }
    checked = std::move(*as_root);
  } else {
    // Not elevated (tests, a helper started by hand): nothing is granted,
    // and the log folder is made as the program would.
    auto paths = check_helper_paths(core_executable, config_file, log_dir, *data_dir, resolve_resource_dir(), true);
    if (!paths) {
      say(paths.error().reason);
      return paths.error().status;
    }
    checked.paths = std::move(*paths);
  }

  const auto& paths = checked.paths;
  const auto kind = runtime::core_kind_from_exe_stem(paths.exe);
  platform::SpawnRequest core;
  core.exe = paths.exe;
  core.cwd = paths.config.parent_path();
  std::string config_argument;
  if (checked.exe) {
    // The core is the file that was judged, reading the configuration that
    // was judged: a rename since changes neither.
    core.exe_fd = checked.exe.get();
    core.cwd_fd = checked.config_folder.get();
    core.keep_fds = {checked.config.get()};
    config_argument = "/proc/self/fd/" + std::to_string(checked.config.get());
  }
  core.args = helper_core_arguments(paths.exe, paths.config, config_argument);
  std::function<std::expected<void, std::string>()> give_up_root;
  if (checked.run_as) {
    // Nothing of the caller's environment (LD_PRELOAD, PATH…) reaches a core
    // that gets network rights.
    core.inherit_env = false;
    core.extra_env = runtime::fixed_core_environment(checked.run_as->home, checked.run_as->name, kind, paths.exe.parent_path());
    core.run_as = checked.run_as;
    // From then on the helper only forwards output and signals to a process
    // of the account: it needs nothing of root for that.
    platform::RunAs self = *checked.run_as;
    give_up_root = [self] { return platform::drop_to_for_good(self); };
  } else {
    core.extra_env = runtime::xray_environment(kind, paths.exe.parent_path());
  }
  // Forked from this thread, the only one until the core runs and the helper
  // has given up root.
  auto launcher = platform::make_same_thread_launcher();
  return platform::host_core(*launcher, core, 0, 1, give_up_root);
}

}  // namespace brevanto::shell
