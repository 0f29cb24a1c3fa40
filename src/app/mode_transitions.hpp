// The transitions that change what a core does rather than whether it runs:
// the capture mode (desktop proxy, TUN or neither), the outbound mode, a new
// controller secret and the choice of node. Like start and stop, each claims
// the transition flag and is refused at once while another transition runs.
// Failures are the message texts the UI shows.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "app/core_transitions.hpp"
#include "app/state.hpp"

namespace brevanto {

// Moves the capture mode to `mode_text` ("off", "system" or "tun", read
// leniently). The desktop proxy follows the mode at once, whether or not a
// core runs; a change of TUN restarts a running core. Asking for the mode
// already in place changes nothing, but asking for anything but system still
// clears a desktop proxy a previous run left pointing at us. A switch that
// fails leaves the mode, the TUN flag, the desktop proxy, its ownership
// record and a running core as they were.
std::expected<ProxyStatus, std::string> switch_capture_mode(AppState& state, std::string_view mode_text,
                                                            const ResourceDir& resources);

// Stores the outbound mode; a running core is restarted to take it up. On
// failure (of the restart or of the save) the old mode stays stored and the
// core runs it again.
std::expected<ProxyStatus, std::string> set_outbound_mode_impl(AppState& state, OutboundMode mode,
                                                               const ResourceDir& resources);

// Stores a fresh controller secret (refused under a custom configuration and
// while secret protection is off); a running core is restarted with it.
std::expected<AppSettings, std::string> regenerate_api_secret_impl(AppState& state, const ResourceDir& resources);

struct NodeSelection {
  AppSettings settings;         // after the change
  bool restart_needed = false;  // the running core must be rebuilt for the choice to count
  bool switched_live = false;   // the running core's selector was switched
};

// Makes `node_id` the current node. A running core (not Xray, and not while
// the core picks its own node) is switched through its controller first;
// a refusal there changes nothing, and a choice that cannot be saved is
// switched back, so the core's selector names the stored node. `manual` marks the user's choice, which
// ends automatic selection; otherwise the smart switch must be on.
// `allow_closing` lets the close-connections-on-switch setting act.
std::expected<NodeSelection, std::string> apply_node_selection(AppState& state, const std::string& node_id,
                                                               bool manual, bool allow_closing);

// Switches a selector group of the running core to `tag`, closing its
// connections when asked; false when no core with a controller runs.
std::expected<bool, std::string> live_switch_node(AppState& state, std::string_view group, std::string_view tag,
                                                  bool close_connections);

}  // namespace brevanto
