#include "commands/diagnostics.hpp"

#include "app/runtime_status.hpp"
#include "app/state.hpp"
#include "commands/blocking.hpp"
#include "services/exit_ip.hpp"

namespace brevanto::commands {

CommandResult check_exit_ip(AppState& state, const json::Value&) {
  const auto status = current_proxy_status(state);
  const bool via_proxy = status.running && status.outbound_mode != "direct";
  return run_blocking("check_exit_ip task", [via_proxy, port = status.mixed_port]() -> CommandResult {
    auto result = services::check_exit_ip(services::exit_ip_sources(), via_proxy, port);
    if (!result) return std::unexpected(result.error());
    return services::exit_ip_result_json(*result);
  });
}

}  // namespace brevanto::commands
