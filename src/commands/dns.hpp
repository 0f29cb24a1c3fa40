// The DNS commands: the settings as a whole (read, replace, reset a section),
// the system hosts as the page lists them, and the DNS diagnosis.
#pragma once
#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppState;
}  // namespace brevanto

namespace brevanto::commands {

// The stored DnsSettings.
CommandResult get_dns_settings(AppState& state, const json::Value& args);
// `settings` (object or array form) replaces the stored settings after their
// repair and check; `apply` (default true) re-applies the running core.
CommandResult update_dns_settings(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
// `section` ("rules") is reset to the built-in content; `apply` as above.
CommandResult reset_dns_defaults(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
// The system hosts file as a list of HostsEntry ("sys-0", …).
CommandResult read_system_hosts(AppState& state, const json::Value& args);
// `domains`: texts; answers the diagnosis report.
CommandResult diagnose_dns(AppState& state, const json::Value& args);

}  // namespace brevanto::commands
