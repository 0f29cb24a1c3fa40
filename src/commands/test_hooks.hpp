// Commands that exist only for the end-to-end tests of the program as a
// whole, offered when the program is started with BREVANTO_TEST_COMMANDS=1.
#pragma once
#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppState;
}

namespace brevanto::commands {

// `ms`: milliseconds (at most 10000). Holds the blocking pool that long,
// like a slow command would; null.
CommandResult debug_sleep(AppState& state, const json::Value& args);

// `host`, `port`, `secret`: from now on the DNS diagnosis sees a running
// sing-box whose controller listens there (a stub the test serves); null.
CommandResult debug_attach_dns_controller(AppState& state, const json::Value& args);

// From now on the ends of cores are not told as they happen, as on a system
// that gives no exit watch (a core must have run already); null.
CommandResult debug_unwatch_core_exits(AppState& state, const json::Value& args);

}  // namespace brevanto::commands
