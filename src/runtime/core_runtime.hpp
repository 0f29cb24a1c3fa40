// The runtime record: the main core, the sidecars, the desktop proxy we set
// and the traffic view, all guarded by the application's `runtime` lock. The
// process manager and the core start fill it; the status, the journal and the
// shutdown read and clear it.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/skipped_rule.hpp"
#include "domain/core_kind.hpp"
#include "domain/core_state.hpp"
#include "log/app_log_files.hpp"
#include "runtime/system_proxy_owner.hpp"
#include "runtime/traffic_view.hpp"

namespace brevanto::runtime {

// How a core process runs: not at all, as our child, or under the elevated
// helper (whose pid is then the one we know).
enum class CoreProcessMode { None, Child, Elevated };

// The started child of a core, with what must live as long as it; defined by
// the process manager.
struct CoreChild;
// What the process manager knows of one run of a core (how it ended, and
// whether the program asked for that), shared with the watch that sees it
// end; defined by the process manager.
struct CoreRunWatch;

// One core process as the runtime records it.
struct CoreProcess {
  CoreKind kind = CoreKind::Singbox;
  CoreState state = CoreState::Stopped;
  std::optional<std::string> last_error;  // why it failed or ended, for the user
  CoreProcessMode mode = CoreProcessMode::None;
  std::optional<std::uint32_t> pid;           // the core's: our child, or the elevated helper's child
  std::optional<std::uint32_t> elevated_pid;  // the helper's, while mode is Elevated
  std::shared_ptr<CoreChild> child;           // present while mode is Child
  std::shared_ptr<CoreRunWatch> run;          // the last start's, kept after it ended; none before any
  std::vector<std::uint16_t> listen_ports;    // freed for the last start; awaited after a stop
  // What the last start used.
  std::optional<std::filesystem::path> exe_path;
  std::optional<std::filesystem::path> config_path;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> log_path;  // the core log current at the start
};

struct SidecarCore {
  CoreProcess process;
  std::vector<std::uint16_t> ports;  // one per delegated node, plan order; empty while stopped
  CoreKind kind = CoreKind::Xray;    // never sing-box
};

// What the runtime record needs of the process layer; the process manager
// installs its own. The idle one runs nothing: it polls nothing, reads the
// memory figure of whatever pid the record names, and a discard only marks
// the record stopped.
class CoreProcessOps {
 public:
  virtual ~CoreProcessOps() = default;
  // Moves a core that has ended to stopped or error.
  virtual void poll_core_exit(CoreProcess& core) = 0;
  // Resident memory of a process in bytes; none when unknown.
  virtual std::optional<std::uint64_t> resident_bytes(std::uint32_t pid) = 0;
  // Stops the process if it runs, ignoring a failed stop; the record ends
  // stopped with no process.
  virtual void discard_core_process(CoreProcess& core) = 0;
};
std::unique_ptr<CoreProcessOps> make_idle_process_ops();

// The probe inbound of the generated configuration the main core runs: its
// account password and port; set by that start, cleared by a stop.
struct ProbeInboundAccess {
  std::string password;
  std::uint16_t port = 0;
  std::uint16_t diag_port = 0;  // the chain-diagnosis inbound of the same configuration
};

// The controller of the generated configuration the main core runs, as its
// start wrote it: the port and the secret. A setting changed while the core
// runs takes effect at the next start; until then the program speaks to the
// core as it was started. Set by that start, cleared by a stop.
struct RunController {
  std::uint16_t port = 0;
  std::string secret;  // empty: the core asks for none
};

struct MemorySample {
  std::uint64_t bytes = 0;
  std::uint32_t pid = 0;
  std::chrono::steady_clock::time_point at;
};

// Where the controller of a running custom configuration listens.
struct CustomController {
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
};

struct CoreRuntime {
  CoreRuntime();
  explicit CoreRuntime(SystemProxyController controller);
  CoreRuntime(CoreRuntime&&) noexcept;
  CoreRuntime& operator=(CoreRuntime&&) noexcept;
  ~CoreRuntime();

  std::optional<std::int64_t> core_started_at;  // Unix seconds of the main core's start
  CoreProcess core;
  std::vector<SidecarCore> sidecars;  // at most one per kind, creation order
  std::optional<std::filesystem::path> config_path;
  std::optional<std::filesystem::path> core_path;
  std::optional<std::uint16_t> custom_inbound_port;  // a custom configuration's mixed port
  bool custom_has_clash_api = false;
  bool custom_has_tun = false;
  std::optional<CustomController> custom_controller;  // its secret is the stored controller secret
  std::optional<ProbeInboundAccess> probe_inbound;
  std::optional<RunController> run_controller;
  bool system_proxy_set = false;  // the desktop proxy points at us because we set it
  std::optional<std::string> system_proxy_previous;  // the server text our set answered
  SystemProxyController system_proxy_controller;
  std::optional<MemorySample> memory_sample;
  // A start nobody waited on (the watchdog's, a queued re-application's)
  // failed and left no core running: the watchdog may still bring the core
  // back. The next start or stop settles it.
  bool start_owed = false;
  TrafficView traffic;
  std::unique_ptr<CoreProcessOps> processes = make_idle_process_ops();

  // Where the running cores write their logs: the main core (none while no
  // core has run) and the sidecars in their order.
  std::optional<CoreLogRecord> main_core_log;
  std::vector<CoreLogRecord> sidecar_logs;
  // The running configuration's rules that were left out, with why.
  std::vector<config::SkippedRule> skipped_rules;
};

// The exit clean-up's share (with the runtime lock held): gives the desktop
// proxy back when we set it, discards the main core and then every sidecar,
// clears the live connections and forgets the last traffic figures. False
// when the desktop proxy could not be given back (logged, target
// system_proxy), so the ownership record stays for the next start-up.
bool runtime_shutdown(CoreRuntime& runtime);

}  // namespace brevanto::runtime
