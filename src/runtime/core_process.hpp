// Runs proxy cores as children of the program and follows them: a start
// frees the core's ports from our own stray cores, checks its configuration,
// spawns it in a group of its own with its output copied into the per-hour
// core log, and waits until it takes its port; a poll notices its end and
// turns its last output into a text the user can act on; a stop ends the
// whole group within a bounded time. Every call happens under the runtime
// lock, except the exit reports: an end the program did not ask for is told
// from the exit watch's thread as it happens (CoreExit).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "domain/app_error.hpp"
#include "log/credential_mask.hpp"
#include "platform/elevator.hpp"
#include "platform/exit_watch.hpp"
#include "platform/process.hpp"
#include "runtime/core_runtime.hpp"

namespace brevanto::runtime {

struct CoreStartRequest {
  CoreKind kind = CoreKind::Singbox;
  std::filesystem::path exe;
  std::filesystem::path config;
  std::filesystem::path log_dir;
  std::uint16_t listen_port = 0;        // 0: the core listens on no port we wait for
  std::optional<std::uint16_t> controller_port;  // freed too when set
  std::vector<std::uint16_t> extra_ports;
  // The setting of a port the user chose ("mixed", "controller", "socks
  // inbound"), named in the advice when another program holds it.
  std::vector<std::pair<std::uint16_t, std::string>> port_settings;
  // The data folder the paths lie in, told to an elevated helper; empty: the
  // log folder's parent.
  std::filesystem::path data_dir;
  // The core needs network administration (TUN): without it, the core runs
  // under the elevated helper.
  bool elevated = false;
  // Values handed to the core that its log must never show.
  std::vector<std::string> secrets;
  // All of them at once, built for the document (document_credentials);
  // when set, `secrets` is not read.
  std::shared_ptr<const CredentialMask> credentials;
  // A sidecar of the main core, not the main core itself (for its exit report).
  bool sidecar = false;
};

// A core that ended without the program asking: after the start that made
// it had succeeded (note_cores_serving), and with no stop, restart or
// replacement of the program's. Reported from the exit watch's thread the
// moment the core ends, whatever ran before.
struct CoreExit {
  CoreKind kind = CoreKind::Singbox;
  bool sidecar = false;  // a sidecar, else the main core
};
using CoreExitListener = std::function<void(const CoreExit&)>;
struct CoreExitReports;

// How a core that needs network administration is started when the program
// lacks it.
struct CoreElevation {
  std::shared_ptr<platform::Elevator> elevator;
  // The program the elevator runs in helper mode; empty: this program.
  std::filesystem::path program;
  // Whether a core asking for elevation needs it; default: the program has
  // neither root nor CAP_NET_ADMIN.
  std::function<bool()> needed;
  std::chrono::milliseconds answer_limit = std::chrono::minutes(5);
};

struct CoreLogTail {
  std::filesystem::path path;
  std::vector<std::string> lines;  // oldest first
};

struct CoreProcessTimings {
  std::chrono::milliseconds free_port_wait{2000};
  std::chrono::milliseconds ready_step{100};
  int ready_attempts = 20;
  std::chrono::milliseconds check_limit{30000};
  std::chrono::milliseconds stop_grace{1500};
  std::chrono::milliseconds stop_limit{5000};
  std::chrono::milliseconds ports_released_wait{1000};
};

class CoreProcessManager final : public CoreProcessOps {
 public:
  // `bin_dirs`: where our own cores live; only processes run from there are
  // ended to free a port.
  CoreProcessManager(std::shared_ptr<platform::ProcessLauncher> launcher, std::vector<std::filesystem::path> bin_dirs,
                     const Clock& clock = system_clock(), CoreProcessTimings timings = {});

  // Replaces the way elevated cores start (by default: none; an elevated
  // start then fails unless the program needs no elevation).
  void set_elevation(CoreElevation elevation) { elevation_ = std::move(elevation); }
  // Keeps the process group of every core started as our child in the data
  // directory's record (runtime/core_groups.hpp) until it ends.
  void set_group_record(std::filesystem::path data_dir) { group_record_dir_ = std::move(data_dir); }
  // Where the exits of cores the program did not end are reported; empty:
  // nowhere. Returns once no report to the listener it replaces is under way.
  void set_exit_listener(CoreExitListener listener);
  // A seam for tests: from now on no end of a core is told as it happens,
  // as when the system gives no exit watch (no pidfd, the watch thread
  // ended): an end is then noticed only by looking at the process.
  void stop_following_exits();

  // Starting a core that is starting or running does nothing. The error is a
  // core error whose text the user reads.
  std::expected<void, AppError> start_core_process(CoreProcess& core, const CoreStartRequest& request);
  std::expected<void, AppError> stop_core_process(CoreProcess& core);
  // Empties the record's port list and waits (about 1 s in all) until those
  // ports can be bound again.
  void wait_ports_released(CoreProcess& core);

  // CoreProcessOps
  void poll_core_exit(CoreProcess& core) override;
  std::optional<std::uint64_t> resident_bytes(std::uint32_t pid) override;
  void discard_core_process(CoreProcess& core) override;

 private:
  std::expected<void, AppError> check_core_config(CoreKind kind, const std::filesystem::path& exe,
                                                  const std::filesystem::path& config);
  std::expected<void, AppError> wait_core_ready(CoreProcess& core, std::uint16_t port);
  AppError fail_core_start(CoreProcess& core);
  std::expected<void, AppError> start_core_elevated(CoreProcess& core, const CoreStartRequest& request);
  // The core's child and its entry in the group record go together.
  void release_core(CoreProcess& core);
  // The run's record, and the watch that reports its end.
  void follow_run(CoreProcess& core, const CoreStartRequest& request, platform::UniqueFd exit_notice);

  std::shared_ptr<platform::ProcessLauncher> launcher_;
  std::vector<std::filesystem::path> bin_dirs_;
  const Clock& clock_;
  CoreProcessTimings timings_;
  CoreElevation elevation_;
  std::optional<std::filesystem::path> group_record_dir_;
  std::shared_ptr<CoreExitReports> exit_reports_;
  // Made at the first start; last, so its thread ends before the rest goes.
  std::unique_ptr<platform::ExitWatch> exit_watch_;
  bool follow_exits_ = true;
};

// The start of the runtime's cores succeeded: from now on the end of any of
// them that the program does not ask for is reported (CoreExit).
void note_cores_serving(CoreRuntime& runtime);
// Whether the main core's last run ended by itself after its start had
// succeeded, with no stop or start of the program's since (polls first).
bool main_core_ended_by_itself(CoreRuntime& runtime);

// The manager the program runs its cores with: one launcher for the
// program's life, ending only our own cores in the data directory's `bin`
// and the shipped folders when a port must be freed, and pkexec in front of
// this program's helper mode for a TUN core without network administration.
// With `data_dir`, the cores' process groups are recorded there.
std::unique_ptr<CoreProcessManager> make_core_process_manager(
    std::vector<std::filesystem::path> bin_dirs, std::optional<std::filesystem::path> data_dir = std::nullopt);

// The runtime's own process manager; none where another stands in for it.
CoreProcessManager* process_manager_of(CoreRuntime& runtime);

// The core's current log file: this hour's file of its kind when it exists,
// else the file current at its start.
std::optional<std::filesystem::path> core_log_path(const CoreProcess& core, const Clock& clock = system_clock());
// The last `max_lines` lines of the current core log (of its last 256 KiB);
// the path with no lines when the file cannot be read.
std::optional<CoreLogTail> read_core_log_tail(const CoreProcess& core, std::size_t max_lines,
                                              const Clock& clock = system_clock());
// Empties the current core log; nothing to do when there is none.
std::expected<void, AppError> truncate_core_log(const CoreProcess& core, const Clock& clock = system_clock());

}  // namespace brevanto::runtime
