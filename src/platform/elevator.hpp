// Starting a core with administrator rights (TUN needs CAP_NET_ADMIN): this
// program is started again through pkexec in core-helper mode,
//   pkexec <this program> --brevanto-core-helper <core exe> <config> <log dir>
// (argv as a vector), is told its data folder on the helper's stdin, and
// hosts the core as core_host.hpp describes. The
// program knows the core by the helper process, its handshake and its pipes.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace brevanto::platform {

// The helper mode's switch.
inline constexpr std::string_view k_core_helper_switch = "--brevanto-core-helper";

// The texts of an elevation the user declined (pkexec's 126) and of one that
// failed (127), the latter followed by pkexec's own words.
inline constexpr std::string_view k_elevation_cancelled =
    "已取消管理员授权。TUN 模式需要管理员权限以创建虚拟网卡。";
inline constexpr std::string_view k_elevation_failed_prefix = "请求管理员权限失败 (pkexec): ";
// The failed text's detail when the elevating command is not installed.
inline constexpr std::string_view k_pkexec_missing =
    "未找到 pkexec 命令。TUN 模式需要 pkexec 软件包（例如 sudo apt install pkexec）。";
// The failed text's detail when no polkit agent could ask for the password
// (pkexec then tries the terminal, which a desktop program has none of).
inline constexpr std::string_view k_no_authentication_agent =
    "no authentication agent is running: log in to a desktop session or start one";

// True when this process may configure network devices itself (root, or
// CAP_NET_ADMIN effective): the core then needs no elevation.
bool has_network_admin();

struct ElevatedLaunch {
  std::filesystem::path program;  // this program's executable
  std::filesystem::path core_exe, config, log_dir;
  // The program's data folder, in which the three paths lie; the helper
  // checks it before it trusts them.
  std::filesystem::path data_dir;
};

// A core run by an elevated helper. Not thread-safe, like ChildProcess.
class ElevatedCore {
 public:
  ElevatedCore(std::unique_ptr<ChildProcess> helper, pid_t core_pid, UniqueFd control)
      : helper_(std::move(helper)), core_pid_(core_pid), control_(std::move(control)) {}
  ~ElevatedCore();

  pid_t helper_pid() const { return helper_->pid(); }
  // The core's pid as the helper reported it (for its memory figure).
  pid_t core_pid() const { return core_pid_; }
  // The core's output lines (stdout and stderr, one line at a time), once;
  // the program's output threads read it until it closes.
  UniqueFd take_output() { return helper_->take_stdout(); }
  // The helper's own complaints.
  UniqueFd take_errors() { return helper_->take_stderr(); }
  // The helper's status once it ended (the core's status, or 1–5).
  std::expected<std::optional<ExitStatus>, std::string> try_wait() { return helper_->try_wait(); }
  // Readable once the helper has ended, which it does when the core does.
  UniqueFd exit_notice() { return helper_->exit_notice(); }
  // Asks the helper to stop the core (closing its control pipe) and waits
  // up to `limit`; a helper that outlives it is signalled (which fails when
  // it runs as another user) and the error is "core did not exit".
  std::expected<ExitStatus, std::string> stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::unique_ptr<ChildProcess> helper_;
  pid_t core_pid_;
  UniqueFd control_;
};

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Starts the helper and waits for its handshake, or for its end (the
  // password dialog may stay open a long while, hence the long limit).
  // Errors: the cancelled and failed texts above (the latter with
  // k_pkexec_missing when the elevating command is not found, with
  // k_no_authentication_agent when no agent runs); "core helper exited before
  // the core started (<status>): <its last words>"; "no answer from the core
  // helper" after `limit`.
  virtual std::expected<std::unique_ptr<ElevatedCore>, std::string> start(
      const ElevatedLaunch& launch, std::chrono::milliseconds limit = std::chrono::minutes(5)) = 0;
};

// The real one: pkexec in front of the helper command line.
std::unique_ptr<Elevator> make_pkexec_elevator(ProcessLauncher& launcher);
// For tests: `prefix` in front of the helper command line (empty: the
// helper runs directly, unprivileged).
std::unique_ptr<Elevator> make_command_elevator(ProcessLauncher& launcher, std::vector<std::string> prefix);

}  // namespace brevanto::platform
