#include "app/controller_access.hpp"

#include "app/state.hpp"

namespace brevanto {

std::optional<controller::ClashApiClient> running_clash_api_client(AppState& state) {
  std::lock_guard lock(state.controller.mutex);
  const auto& client = state.controller.client;
  if (!client || !client->is_alive()) return std::nullopt;
  return client;
}

}  // namespace brevanto
