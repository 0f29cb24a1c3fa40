/*
 * Answers the page's questions about connections and the request journal. Each command gathers the
 * shared traffic state with query_state, hands it to a controller query and returns compact JSON
 * text. The reading commands check their arguments first and then query through run_blocking;
 * clearing the history runs directly on the calling thread.
 */
#include "commands/connections.hpp"

#include "app/state.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "controller/traffic_queries.hpp"
#include "json/text_writer.hpp"

namespace brevanto::commands {
namespace {

// Dereferences traffic_access without a check, so it must be set before any command here runs.
controller::TrafficQueryState query_state(AppState& state) {
  return {state.core_transition, *state.traffic_access, state.last_conn_query, state.traffic_view_cache};
}

// Shared by both journal listings, which differ in failures_only and in the names used for error
// texts. Arguments are read in the order query, limit, afterSeq, and the first bad one is
// reported.
CommandResult request_page(AppState& state, const json::Value& args, std::string_view command,
                           std::string_view task_prefix, bool failures_only) {
  auto query = optional_arg<std::string>(args, command, "query");
  if (!query) return std::unexpected(query.error());
  auto limit = optional_arg<std::uint64_t>(args, command, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto after = optional_arg<std::uint64_t>(args, command, "afterSeq");
  if (!after) return std::unexpected(after.error());
  return run_blocking(task_prefix, [&]() -> CommandResult {
    auto qs = query_state(state);
    // The view points into `query` in the outer frame, which stays alive because run_blocking
    // waits. An empty string still counts as a given query, unlike a missing or null one.
    std::optional<std::string_view> q;
    if (*query) q = **query;
    return json::to_compact_text(
        controller::request_page_json(controller::query_request_journal(qs, q, *limit, failures_only, *after)));
  });
}

}  // namespace

CommandResult list_requests(AppState& state, const json::Value& args) {
  return request_page(state, args, "list_requests", "list requests task: ", false);
}

CommandResult list_request_failures(AppState& state, const json::Value& args) {
  return request_page(state, args, "list_request_failures", "list request failures task: ", true);
}

CommandResult list_connection_changes(AppState& state, const json::Value& args) {
  // Either revision may be left out independently; an absent one reaches the controller as an
  // empty optional.
  auto since = optional_arg<std::uint64_t>(args, "list_connection_changes", "sinceRevision");
  if (!since) return std::unexpected(since.error());
  auto order = optional_arg<std::uint64_t>(args, "list_connection_changes", "lastOrderRevision");
  if (!order) return std::unexpected(order.error());
  return run_blocking("list connection changes task: ", [&]() -> CommandResult {
    auto qs = query_state(state);
    return json::to_compact_text(controller::connection_changes_json(controller::connection_changes_since(qs, *since, *order)));
  });
}

CommandResult list_connections(AppState& state, const json::Value&) {
  return run_blocking("list connections task: ", [&]() -> CommandResult {
    auto qs = query_state(state);
    // Started as an array so that having no connections answers [] and not null.
    json::Value out = json::Value::array();
    for (const auto& r : controller::list_connections_view(qs)) out.push_back(controller::connection_record_json(r));
    return json::to_compact_text(out);
  });
}

CommandResult clear_request_history(AppState& state, const json::Value&) {
  auto qs = query_state(state);
  // No task prefix is added on this path: the page gets the controller's message as it stands.
  if (auto cleared = controller::clear_request_history_impl(qs); !cleared)
    return std::unexpected(cleared.error().message());
  return std::string("null");
}

}  // namespace brevanto::commands
