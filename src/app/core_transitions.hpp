// The core transitions the commands and the tray start: start, stop and
// restart. Each claims the transition flag (a second one is refused at once
// with the busy text), takes `runtime`, `store_persistence` and `store` in
// that order, persists what the start changed in the store and refreshes the
// status cache.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/proxy_control.hpp"
#include "app/state.hpp"

namespace brevanto {

using ResourceDir = std::optional<std::filesystem::path>;

// With `enable_system_proxy` while the capture mode is off, the capture mode
// becomes system (kept even when the start fails).
std::expected<ProxyStatus, std::string> start_core_transition(AppState& state, const ResourceDir& resources,
                                                              bool enable_system_proxy);
std::expected<ProxyStatus, std::string> stop_core_transition(AppState& state);
std::expected<ProxyStatus, std::string> restart_core_transition(AppState& state, const ResourceDir& resources);

// The proxy control the shell and the rule-apply worker use once the runtime
// is wired: the transitions above over the state's runtime record.
ProxyControl& runtime_proxy_control();

}  // namespace brevanto
