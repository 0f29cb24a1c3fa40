// The log page's commands: paging, clearing and writing the application log,
// and reading or emptying a running core's log. Each command takes its
// arguments already read (read_*_args turns the call's JSON object into them)
// and answers JSON text or the error text for the UI.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "commands/command.hpp"
#include "json/value.hpp"
#include "log/app_log_files.hpp"

namespace brevanto {
class AppLog;
class AppState;
class Clock;
}  // namespace brevanto

namespace brevanto::commands {

// The runtime's cores as the log commands see them.
class CoreLogAccess {
 public:
  virtual ~CoreLogAccess() = default;
  // Calls `fn` while holding the runtime lock, with the main core (null when
  // there is no main core record) and the running sidecars in their order.
  virtual void with_core_logs(
      const std::function<void(const CoreLogRecord* main, std::span<const CoreLogRecord> sidecars)>& fn) = 0;
};

struct ListAppLogsArgs {
  std::optional<std::string> min_level;  // "minLevel"; unreadable or none: info
  std::optional<std::uint64_t> limit;    // none: 500; clamped to 1..2000
  std::optional<std::string> query;      // blank or none: no text filter
  std::optional<std::uint64_t> after_id; // "afterId": continue after this id
};

struct LogFrontendEventArgs {
  std::optional<std::string> level;  // unreadable or none: error
  std::string message;               // kept to its first 4,000 characters
};

struct GetCoreLogTailArgs {
  std::optional<std::uint64_t> limit;  // none: 300; clamped to 1..1000
  std::optional<std::string> kind;     // "singbox", "xray", "mihomo"; anything else: the main core
};

struct ClearCoreLogArgs {
  std::string kind;  // must be "singbox", "xray" or "mihomo"
};

std::expected<ListAppLogsArgs, std::string> read_list_app_logs_args(const json::Value& args);
std::expected<LogFrontendEventArgs, std::string> read_log_frontend_event_args(const json::Value& args);
std::expected<GetCoreLogTailArgs, std::string> read_get_core_log_tail_args(const json::Value& args);
std::expected<ClearCoreLogArgs, std::string> read_clear_core_log_args(const json::Value& args);

// `log` defaults to the process's log; tests pass their own. list_app_logs is
// meant for the blocking pool.
CommandResult list_app_logs(const ListAppLogsArgs& args, const AppLog* log = nullptr);
CommandResult clear_app_logs(AppLog* log = nullptr);
// A page line is masked as a core's line is, and besides: share links as
// wholes, and the tokens of `subscription_urls` (the stored ones) wherever
// they stand.
CommandResult log_frontend_event(const LogFrontendEventArgs& args, std::span<const std::string> subscription_urls = {},
                                 AppLog* log = nullptr);
CommandResult get_core_log_tail(CoreLogAccess& runtime, const GetCoreLogTailArgs& args, const Clock& clock);
CommandResult clear_core_log(CoreLogAccess& runtime, const ClearCoreLogArgs& args, const Clock& clock);

// The dispatcher's entries: read the arguments, run the command against the
// application's log and the runtime's core records.
CommandResult list_app_logs_command(AppState& state, const json::Value& args);
CommandResult clear_app_logs_command(AppState& state, const json::Value& args);
CommandResult log_frontend_event_command(AppState& state, const json::Value& args);
CommandResult get_core_log_tail_command(AppState& state, const json::Value& args);
CommandResult clear_core_log_command(AppState& state, const json::Value& args);

}  // namespace brevanto::commands
