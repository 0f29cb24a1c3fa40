// Brings the proxy cores up from the configuration the program generates and
// takes them down again. The caller holds the runtime, store-persistence and
// store locks; the start changes the current node and the controller secret
// in the store data, which the caller persists afterwards.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "config/singbox/singbox_config.hpp"
#include "domain/app_error.hpp"
#include "json/value.hpp"
#include "runtime/core_builders.hpp"
#include "runtime/core_runtime.hpp"
#include "runtime/proxy_status.hpp"

namespace brevanto {
struct StoreData;
}  // namespace brevanto

namespace brevanto::runtime {

struct CoreStartContext {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> resource_dir;
  const Clock* clock = &system_clock();
  OtherCoreBuilders builders;
  // Whether the controller of the started core answers (host, port,
  // secret). The controller client answers this; without one, a controller
  // that accepts connections on 127.0.0.1 counts as answering.
  std::function<bool(const std::string&, std::uint16_t, const std::string&)> controller_answers;
  std::chrono::milliseconds ready_limit{6000};
  std::chrono::milliseconds ready_limit_tun{12000};
  std::chrono::milliseconds ready_poll{200};
  std::chrono::milliseconds alive_limit{4000};
  std::filesystem::path hosts_file;  // empty: the system hosts file
  // Called once a start that is not a no-op goes on to read the store for its
  // configuration (the caller holds `store`): every change saved before this
  // reaches the core it starts. Optional.
  std::function<void()> store_taken_up;
};

// The controller secret of a run: none with protection off (the stored one
// is removed), else the stored one unless missing or blank, else a new one,
// which is stored.
std::string controller_secret_for_run(StoreData& store);
// Whether controller_secret_for_run would make a new secret for `store`:
// protection on, none (or a blank one) stored, and its configuration
// generated rather than the user's own.
bool run_needs_new_secret(const StoreData& store);

// A free loopback port for the probe inbound that none of the configured
// ports (mixed, controller, extra inbounds, 26486) and no port of the plan
// takes; 26487 when the system offers none.
std::uint16_t pick_free_port(const AppSettings& settings, const SidecarPlan* plan = nullptr);

// "<core> controller answered but the mixed port never listened…" or
// "<core> started but clash_api not responding at 127.0.0.1:<port>".
std::string start_failure_text(std::string_view display_name, bool controller_answered, std::uint16_t mixed_port,
                               std::uint16_t controller_port);
// The main core's failure text, else the last 1200 characters of its log.
std::string core_log_excerpt(const CoreRuntime& runtime);

struct Readiness {
  bool ready = false;
  bool controller_answered = false;
};
// Ready once the controller at `host`:`api_port` answers with `secret` and,
// when `mixed_port` is given, that port accepts connections; given up when
// the limit passes or the main core ends. A TUN start that reports a slow
// adapter gets up to 45 s.
Readiness wait_controller_ready(CoreRuntime& runtime, const CoreStartContext& context, bool tun,
                                const std::string& host, const std::string& secret, std::uint16_t api_port,
                                std::optional<std::uint16_t> mixed_port);
// For a core without a controller: succeeds once the main core is seen
// running within the alive limit, else "<core> failed to stay running[: <log>]".
std::expected<void, AppError> wait_core_alive(CoreRuntime& runtime, const CoreStartContext& context,
                                              std::string_view display_name);

// Starting a running core answers its status and does nothing else. A failed
// start leaves the main core's record in the error state with the failure's
// message, so the status says why until the next start or stop.
std::expected<ProxyStatus, AppError> start_cores(CoreRuntime& runtime, const CoreStartContext& context,
                                                 StoreData& store, bool enable_system_proxy);
std::expected<void, AppError> stop_cores(CoreRuntime& runtime);
// Stops and starts again, keeping the desktop proxy as it was.
std::expected<ProxyStatus, AppError> restart_cores(CoreRuntime& runtime, const CoreStartContext& context,
                                                   StoreData& store);

}  // namespace brevanto::runtime
