#include "commands/proxy.hpp"

#include "app/runtime_status.hpp"

namespace brevanto::commands {

CommandResult get_proxy_status(AppState& state, const json::Value&) {
  return runtime::proxy_status_json(current_proxy_status(state));
}

}  // namespace brevanto::commands
