#include "app/controller_access.hpp"

#include "app/state.hpp"

namespace brevanto {

std::optional<controller::ClashApiClient> running_clash_api_client(AppState& state) {
  std::optional<runtime::ControllerAccess> access;
  {
    auto rt = state.runtime.lock();
    rt->processes->poll_core_exit(rt->core);
    if (rt->core.state != CoreState::Running || !rt->controller_access) return std::nullopt;
    access = rt->controller_access;
  }
  auto client = controller::clash_api_client_new("127.0.0.1", access->port, access->secret);
  if (access->probe_password) {
    client.probe_access = controller::ProbeAccess{.password = *access->probe_password, .port = access->probe_port};
  }
  return client;
}

}  // namespace brevanto
