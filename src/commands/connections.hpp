// The traffic pages' commands: request history, failures, the live
// connection list and its diff, and clearing the history.
#pragma once
#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppState;
}

namespace brevanto::commands {

CommandResult list_requests(AppState& state, const json::Value& args);
CommandResult list_request_failures(AppState& state, const json::Value& args);
CommandResult list_connection_changes(AppState& state, const json::Value& args);
CommandResult list_connections(AppState& state, const json::Value& args);
CommandResult clear_request_history(AppState& state, const json::Value& args);

}  // namespace brevanto::commands
