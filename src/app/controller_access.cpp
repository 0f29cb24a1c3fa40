#include "app/controller_access.hpp"

#include "app/runtime_status.hpp"
#include "app/state.hpp"

namespace brevanto {

std::optional<controller::ClashApiClient> running_clash_api_client(AppState& state) {
  std::lock_guard lock(state.controller.mutex);
  const auto& client = state.controller.client;
  if (!client || !client->is_alive()) return std::nullopt;
  return client;
}

bool core_answers(AppState& state, const controller::ClashApiClient& client) {
  if (!client.is_alive() || !is_core_running(state)) return false;
  const auto current = running_clash_api_client(state);
  if (!current || !current->same_client(client)) return false;
  // The core's sockets close as it dies, a moment before its exit shows:
  // only its controller's answer tells that it is still there.
  return controller::clash_api_version(client);
}

}  // namespace brevanto
