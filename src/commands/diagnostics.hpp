// Network diagnostics for the page: the public exit address and the
// hop-by-hop diagnosis of a proxy chain.
#pragma once
#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppState;
}

namespace brevanto::commands {

// Through the core's mixed port while a core runs outside direct mode.
CommandResult check_exit_ip(AppState& state, const json::Value& args);
// `chainId`; through the running sing-box core, at most 35 s.
CommandResult diagnose_chain(AppState& state, const json::Value& args);

}  // namespace brevanto::commands
